import { describe, it, expect } from 'vitest';
import { Latest } from '../../app/latest.js';

// A loader as the screens write one: each load shows its answer only while it is the newest.
function loader() {
  const loads = new Latest();
  const state = { shown: null, log: [] };
  const pending = [];
  const load = (name) => {
    const live = loads.start();
    const answer = new Promise((resolve) => pending.push({ name, resolve }));
    return answer.then((value) => {
      if (live()) state.shown = value;
      else state.log.push(`dropped ${value}`);
    });
  };
  const answer = (name) => {
    const p = pending.find((x) => x.name === name);
    p.resolve(name);
  };
  return { loads, state, load, answer };
}

describe('Latest', () => {
  it('drops an answer that comes after a newer load started, whatever order the answers come in', async () => {
    for (const order of [['a', 'b'], ['b', 'a']]) {
      const l = loader();
      const done = [l.load('a'), l.load('b')];
      for (const name of order) l.answer(name);
      await Promise.all(done);
      expect(l.state.shown).toBe('b');
      expect(l.state.log).toEqual(['dropped a']);
    }
  });

  it('keeps interleaved work of the newest load and drops what was dropped', async () => {
    const l = loader();
    const first = l.load('a');
    const ofFirst = l.loads.check();
    l.answer('a');
    await first;
    expect(l.state.shown).toBe('a');
    expect(ofFirst()).toBe(true);

    const second = l.load('b');
    expect(ofFirst()).toBe(false);
    const ofSecond = l.loads.check();
    const third = l.load('c');
    expect(ofSecond()).toBe(false);
    l.answer('c');
    l.answer('b');
    await Promise.all([second, third]);
    expect(l.state.shown).toBe('c');
    expect(l.state.log).toEqual(['dropped b']);

    const fourth = l.load('d');
    l.loads.drop();
    l.answer('d');
    await fourth;
    expect(l.state.shown).toBe('c');
    expect(l.state.log).toEqual(['dropped b', 'dropped d']);
  });
});
