// Display preferences of the main window: the reading layout and the font scale. Secondary
// windows keep the defaults.

import * as cmd from './commands.js';

export const READING_LAYOUTS = ['side', 'bottom'];
export const FONT_SCALES = { normal: '14px', large: '16px', larger: '18px' };
export const FONT_SCALE_LABELS = { normal: 'Normal', large: 'Large', larger: 'Larger' };

class Display {
  readingLayout = $state('side');
  fontScale = $state('normal');
}
export const display = new Display();

async function read(key) {
  try {
    return await cmd.store_kv_get({ key });
  } catch {
    return null;
  }
}

export async function loadReadingLayout() {
  const v = await read('reading_layout');
  if (READING_LAYOUTS.includes(v)) display.readingLayout = v;
  return display.readingLayout;
}

export function setReadingLayout(value) {
  if (!READING_LAYOUTS.includes(value)) return;
  display.readingLayout = value;
  cmd.store_kv_set({ key: 'reading_layout', value }).catch(() => {});
}

export function applyFontScale(root = globalThis.document?.documentElement) {
  if (root) root.style.fontSize = FONT_SCALES[display.fontScale] ?? FONT_SCALES.normal;
}

export async function loadFontScale() {
  const v = await read('font_scale');
  if (Object.hasOwn(FONT_SCALES, v ?? '')) display.fontScale = v;
  applyFontScale();
  return display.fontScale;
}

export function setFontScale(value) {
  if (!Object.hasOwn(FONT_SCALES, value)) return;
  display.fontScale = value;
  applyFontScale();
  cmd.store_kv_set({ key: 'font_scale', value }).catch(() => {});
}
