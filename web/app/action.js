// One user action with its busy flag: the flag is up while the action runs and down once it has
// ended, however it ended, so a button the flag disables can never stay disabled.

/**
 * Runs `work` with `setBusy(true)` before and `setBusy(false)` after. A failure goes to `failed`
 * when one is given (the action then resolves to what `failed` returns) and to the caller
 * otherwise; `failed` runs before the flag goes down.
 * @template T
 * @param {(busy: boolean) => void} setBusy
 * @param {() => Promise<T> | T} work
 * @param {(e: any) => any} [failed]
 * @returns {Promise<T | any>}
 */
export async function runAction(setBusy, work, failed) {
  setBusy(true);
  try {
    return await work();
  } catch (e) {
    if (!failed) throw e;
    return await failed(e);
  } finally {
    setBusy(false);
  }
}

/**
 * A keydown handler that runs `action` on Enter, except while an input method is composing
 * (its Enter picks the composed text).
 * @param {() => any} action
 */
export const onEnter = (action) => (e) => {
  if (e.key === 'Enter' && !e.isComposing) {
    e.preventDefault();
    action();
  }
};
