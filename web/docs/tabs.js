// The documents window's tabs: at most eight open documents, the active one, the optional split
// into two sides, the order the user drags them into, and the tab list kept in local storage by
// file id. Plain functions on one state object, so the window can hold it as reactive state.

import { DOCS_TABS_KEY } from '../app/local-traces.js';

export const MAX_TABS = 8;
export const TAB_LIMIT_TEXT = `At most ${MAX_TABS} open documents. Close one first.`;
export const RATIO_MIN = 0.15;
export const RATIO_MAX = 0.85;

/**
 * @typedef {{ key: string, fileId: string | null, name: string, html: string, baselineName: string,
 *   baselineHtml: string, source: any, media: any[], saving: boolean, error: string, version: number,
 *   epoch: number, stale: number | null, folderId?: string | null }} DocTab
 * @typedef {{ tabs: DocTab[], active: string | null, counter: number,
 *   split: { on: boolean, left: string | null, right: string | null, side: 'left' | 'right', ratio: number } }} TabsState
 */

/** @returns {TabsState} */
export function newTabsState() {
  return { tabs: [], active: null, counter: 0, split: { on: false, left: null, right: null, side: 'left', ratio: 0.5 } };
}

export const tabByKey = (state, key) => state.tabs.find((t) => t.key === key) ?? null;
export const isFull = (state) => state.tabs.length >= MAX_TABS;
export const tabName = (tab) => (tab.name.trim() === '' ? 'Untitled' : tab.name);

/** Shown as changed: the name or the HTML differs from its baseline at all. */
export const shownChanged = (tab) => tab.name !== tab.baselineName || tab.html !== tab.baselineHtml;

/**
 * Really changed: the name differs, or the HTML differs in more than a save would normalise away
 * (then the baseline takes the HTML, so the check stays cheap).
 */
export function reallyChanged(tab, sameBody) {
  if (tab.name !== tab.baselineName) return true;
  if (tab.html === tab.baselineHtml) return false;
  if (sameBody(tab.html, tab.baselineHtml)) {
    tab.baselineHtml = tab.html;
    return false;
  }
  return true;
}

/** Adds a tab (null when eight are open); it is not activated. */
export function addTab(state, fields) {
  if (isFull(state)) return null;
  state.counter += 1;
  const tab = {
    key: `t${state.counter}`,
    fileId: null,
    name: '',
    html: '',
    baselineName: '',
    baselineHtml: '',
    source: null,
    media: [],
    saving: false,
    error: '',
    version: 0,
    epoch: 0,
    stale: null,
    ...fields,
  };
  state.tabs.push(tab);
  return state.tabs[state.tabs.length - 1];
}

const otherSide = (side) => (side === 'left' ? 'right' : 'left');

/** Activates a tab; in split it goes to the focused side unless the other side already shows it. */
export function activate(state, key) {
  if (!tabByKey(state, key)) return;
  const s = state.split;
  if (s.on) {
    if (s[otherSide(s.side)] === key) s.side = otherSide(s.side);
    else s[s.side] = key;
  }
  state.active = key;
}

/** Focusing a side (a press inside its pane) makes its tab the active one. */
export function focusSide(state, side) {
  state.split.side = side;
  state.active = state.split[side];
}

/** A pane's selector: that side takes the tab and the focus. */
export function chooseForSide(state, side, key) {
  state.split.side = side;
  state.split[side] = key;
  state.active = key;
}

export function toggleSplit(state) {
  const s = state.split;
  if (!s.on) {
    s.on = true;
    const active = state.active;
    const other = state.tabs.find((t) => t.key !== active)?.key ?? null;
    if (active && other) Object.assign(s, { left: active, right: other, side: 'left' });
    else if (active) {
      Object.assign(s, { left: active, right: null, side: 'right' });
      state.active = null;
    } else {
      Object.assign(s, { left: state.tabs[0]?.key ?? null, right: null, side: 'left' });
      state.active = s.left;
    }
    return;
  }
  state.active = s[s.side] ?? s[otherSide(s.side)] ?? null;
  Object.assign(s, { on: false, left: null, right: null, side: 'left' });
}

export const clampRatio = (r) => Math.min(RATIO_MAX, Math.max(RATIO_MIN, Number.isFinite(r) ? r : 0.5));

/** Removes a tab: in split its side empties and the focused side's tab is active; else its neighbour. */
export function closeTab(state, key) {
  const at = state.tabs.findIndex((t) => t.key === key);
  if (at < 0) return;
  state.tabs.splice(at, 1);
  const s = state.split;
  if (s.on) {
    if (s.left === key) s.left = null;
    if (s.right === key) s.right = null;
    state.active = s[s.side];
  } else if (state.active === key) {
    state.active = (state.tabs[at - 1] ?? state.tabs[0])?.key ?? null;
  }
}

/** Puts a tab at a new place among the others. */
export function moveTab(state, key, index) {
  const at = state.tabs.findIndex((t) => t.key === key);
  if (at < 0) return;
  const [tab] = state.tabs.splice(at, 1);
  state.tabs.splice(Math.max(0, Math.min(index, state.tabs.length)), 0, tab);
}

/** Where a dragged tab lands: the number of other tabs whose middle lies left of the pointer. */
export const dropIndex = (middles, pointerX) => middles.filter((m) => m < pointerX).length;

/** The stored tab list, cleaned: distinct file ids (at most eight) and an active one among them. */
export function readStoredTabs(storage) {
  try {
    const raw = JSON.parse(storage.getItem(DOCS_TABS_KEY) ?? 'null');
    if (!raw || typeof raw !== 'object' || !Array.isArray(raw.open)) return { open: [], active: null };
    const open = [...new Set(raw.open.filter((v) => typeof v === 'string'))].slice(0, MAX_TABS);
    const active = open.includes(raw.active) ? raw.active : (open[0] ?? null);
    return { open, active };
  } catch {
    return { open: [], active: null };
  }
}

/** Keeps the saved tabs (by file id, in tab order) and the active one. */
export function storeTabs(storage, state) {
  const open = state.tabs.filter((t) => t.fileId).map((t) => t.fileId);
  const active = tabByKey(state, state.active)?.fileId ?? null;
  try {
    storage.setItem(DOCS_TABS_KEY, JSON.stringify({ open, active }));
  } catch {
    // A full or refused storage only loses the list for the next start.
  }
}

// ---- Names ------------------------------------------------------------------------------

/** Base and extension split at the last dot; a name without one, or starting with its only dot, has none. */
export function splitExtension(name) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return [name, ''];
  return [name.slice(0, dot), name.slice(dot)];
}

/** The name itself when free (letter case ignored), else "{base} (copy){ext}", "{base} (copy 2){ext}", … */
export function copyName(name, taken) {
  const used = new Set([...taken].map((n) => n.toLowerCase()));
  if (!used.has(name.toLowerCase())) return name;
  const [base, ext] = splitExtension(name);
  for (let n = 1; ; n++) {
    const candidate = `${base} (copy${n === 1 ? '' : ` ${n}`})${ext}`;
    if (!used.has(candidate.toLowerCase())) return candidate;
  }
}

/** The device as copies name it, from the platform string. */
export function deviceLabel(platform = globalThis.navigator?.platform ?? '') {
  const p = String(platform).toLowerCase();
  if (p.startsWith('mac')) return 'this Mac';
  if (p.startsWith('win')) return 'this PC';
  if (p.includes('linux')) return 'this Linux PC';
  return 'this computer';
}

export const IMPORT_ACCEPT = /\.(qdoc|md|markdown)$/i;

/** What an imported file becomes: {kind: "qdoc" | "markdown" | null, title}. */
export function importKind(filename) {
  const name = String(filename ?? '');
  const kind = /\.qdoc$/i.test(name) ? 'qdoc' : /\.(md|markdown)$/i.test(name) ? 'markdown' : null;
  const title = name.replace(/\.(qdoc|md|markdown)$/i, '').trim() || 'Untitled';
  return { kind, title };
}
