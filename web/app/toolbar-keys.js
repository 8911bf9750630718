// The keyboard of a toolbar (role "toolbar"): one Tab stop for the whole bar, the arrow keys,
// Home and End moving between its controls, as the toolbar pattern has it.
//
//   <div role="toolbar" aria-label="Formatting" use:toolbarKeys> ...buttons, selects... </div>
//
// The control last focused keeps the bar's Tab stop; a press of a control (mouse or key) makes
// it that one. Controls the bar gains later join on the next focus.

const CONTROLS = 'button:not([disabled]), select:not([disabled]), input:not([disabled])';

/** @param {HTMLElement} bar */
export function toolbarKeys(bar) {
  /** @type {HTMLElement | null} */
  let current = null;
  /** @returns {HTMLElement[]} */
  const controls = () => [...bar.querySelectorAll(/** @type {'button'} */ (CONTROLS))].filter((el) => !el.closest('[hidden]'));
  const stops = () => {
    const list = controls();
    if (!list.includes(current)) current = list[0] ?? null;
    for (const el of list) el.tabIndex = el === current ? 0 : -1;
    return list;
  };
  const onFocusIn = (e) => {
    if (e.target instanceof HTMLElement && controls().includes(e.target)) current = e.target;
    stops();
  };
  const onKey = (e) => {
    const list = stops();
    const at = list.indexOf(/** @type {any} */ (document.activeElement));
    if (at < 0 || list.length === 0) return;
    // A select and a text field keep their own arrows.
    if (e.target instanceof HTMLSelectElement || e.target instanceof HTMLInputElement) {
      if (e.key !== 'Home' && e.key !== 'End') return;
    }
    let next = -1;
    if (e.key === 'ArrowRight') next = (at + 1) % list.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + list.length) % list.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    if (next < 0) return;
    e.preventDefault();
    current = list[next];
    stops();
    current?.focus();
  };
  stops();
  bar.addEventListener('focusin', onFocusIn);
  bar.addEventListener('keydown', onKey);
  return {
    destroy() {
      bar.removeEventListener('focusin', onFocusIn);
      bar.removeEventListener('keydown', onKey);
    },
  };
}
