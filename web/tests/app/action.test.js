// The busy flag of a user action comes down however the action ends, and only after its failure
// has been handled; Enter runs an action unless an input method is composing.
import { describe, it, expect, vi } from 'vitest';
import { runAction, onEnter } from '../../app/action.js';

describe('runAction', () => {
  it('holds the flag while the action runs and hands over its result or its handled failure', async () => {
    const seen = [];
    const setBusy = (on) => seen.push(on);
    expect(await runAction(setBusy, async () => (seen.push('work'), 7))).toBe(7);
    expect(seen).toEqual([true, 'work', false]);

    seen.length = 0;
    const handled = await runAction(
      setBusy,
      async () => {
        throw new Error('refused');
      },
      async (e) => {
        await Promise.resolve();
        seen.push(`failed: ${e.message}`);
        return false;
      },
    );
    expect(handled).toBe(false);
    // The failure is shown before the button comes back.
    expect(seen).toEqual([true, 'failed: refused', false]);
  });

  it('gives an unhandled failure to the caller with the flag down', async () => {
    let busy = null;
    await expect(runAction((on) => (busy = on), () => Promise.reject(new Error('gone')))).rejects.toThrow('gone');
    expect(busy).toBe(false);
  });
});

describe('onEnter', () => {
  it('runs on Enter only, and not while text is being composed', () => {
    const action = vi.fn();
    const press = (key, isComposing = false) => {
      const e = { key, isComposing, preventDefault: vi.fn() };
      onEnter(action)(e);
      return e.preventDefault.mock.calls.length;
    };
    expect([press('Enter'), press('Enter', true), press('a')]).toEqual([1, 0, 0]);
    expect(action).toHaveBeenCalledTimes(1);
  });
});
