// The documents window's tabs: the limit, the split's sides, closing and reordering, the stored
// list, and the names of copies and imports.
import { describe, it, expect } from 'vitest';
import {
  MAX_TABS, newTabsState, addTab, activate, toggleSplit, closeTab, focusSide, chooseForSide,
  moveTab, dropIndex, readStoredTabs, storeTabs, copyName, importKind, deviceLabel, reallyChanged, shownChanged, clampRatio,
} from '../../docs/tabs.js';
import { sameBody } from '../../docs/format.js';
import { DOCS_TABS_KEY } from '../../app/local-traces.js';

const memory = (value) => {
  const m = new Map(value === undefined ? [] : [[DOCS_TABS_KEY, value]]);
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v), map: m };
};

function withTabs(n) {
  const state = newTabsState();
  for (let i = 1; i <= n; i++) addTab(state, { fileId: `f${i}`, name: `D${i}` });
  return state;
}

describe('tabs', () => {
  it('hold at most eight, keyed t1, t2, … in this window', () => {
    const state = withTabs(MAX_TABS);
    expect(state.tabs.map((t) => t.key)).toEqual(['t1', 't2', 't3', 't4', 't5', 't6', 't7', 't8']);
    expect(addTab(state, { fileId: 'f9' })).toBeNull();
    expect(state.tabs).toHaveLength(8);
    closeTab(state, 't8');
    expect(addTab(state, {}).key).toBe('t9');
  });

  it('split on and off, and activation with both sides filled', () => {
    const state = withTabs(3);
    // No active tab: the first goes left and becomes active.
    toggleSplit(state);
    expect(state.split).toMatchObject({ on: true, left: 't1', right: null, side: 'left' });
    expect(state.active).toBe('t1');
    toggleSplit(state);
    // An active tab and others: active left, the first other right.
    activate(state, 't2');
    toggleSplit(state);
    expect(state.split).toMatchObject({ left: 't2', right: 't1', side: 'left' });
    // A tab shown on the unfocused side moves the focus there.
    activate(state, 't1');
    expect(state.split).toMatchObject({ left: 't2', right: 't1', side: 'right' });
    // A tab not shown replaces the one on the focused side.
    activate(state, 't3');
    expect(state.split).toMatchObject({ left: 't2', right: 't3', side: 'right' });
    focusSide(state, 'left');
    expect(state.active).toBe('t2');
    chooseForSide(state, 'right', 't1');
    expect(state.split).toMatchObject({ right: 't1', side: 'right' });
    // Off: the focused side's tab stays active.
    toggleSplit(state);
    expect(state.split.on).toBe(false);
    expect(state.active).toBe('t1');
  });

  it('split with only an active tab leaves the right empty and focused', () => {
    const state = withTabs(1);
    activate(state, 't1');
    toggleSplit(state);
    expect(state.split).toMatchObject({ left: 't1', right: null, side: 'right' });
    expect(state.active).toBeNull();
    expect([clampRatio(0.01), clampRatio(0.99), clampRatio(0.4)]).toEqual([0.15, 0.85, 0.4]);
  });

  it('closing picks the neighbour, or in split empties the side', () => {
    const state = withTabs(3);
    activate(state, 't2');
    closeTab(state, 't2');
    expect(state.active).toBe('t1');
    closeTab(state, 't1');
    expect(state.active).toBe('t3');
    const split = withTabs(2);
    activate(split, 't1');
    toggleSplit(split);
    focusSide(split, 'right');
    closeTab(split, 't1');
    expect(split.split).toMatchObject({ left: null, right: 't2' });
    expect(split.active).toBe('t2');
  });

  it('reorders by the middles left of the pointer', () => {
    const state = withTabs(3);
    expect(dropIndex([50, 150], 160)).toBe(2);
    moveTab(state, 't1', dropIndex([50, 150], 160));
    expect(state.tabs.map((t) => t.key)).toEqual(['t2', 't3', 't1']);
  });

  it('changed as shown and as really changed', () => {
    const state = withTabs(1);
    const tab = state.tabs[0];
    Object.assign(tab, { html: '<p>a</p>', baselineHtml: '<p>a</p>', baselineName: 'D1' });
    expect(shownChanged(tab)).toBe(false);
    // A difference a save would normalise away shows the dot but asks nothing.
    tab.html = '<p onclick="x()">a</p>';
    expect(shownChanged(tab)).toBe(true);
    expect(reallyChanged(tab, sameBody)).toBe(false);
    tab.html = '<p>b</p>';
    expect(reallyChanged(tab, sameBody)).toBe(true);
  });
});

describe('stored tab list', () => {
  it.each([
    ['kept', '{"open":["a","b"],"active":"b"}', { open: ['a', 'b'], active: 'b' }],
    ['duplicates and non-strings dropped, at most eight', '{"open":["a","a",3,"b","c","d","e","f","g","h","i"],"active":"z"}', { open: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'], active: 'a' }],
    ['empty', '{"open":[],"active":"a"}', { open: [], active: null }],
    ['unreadable', '{open', { open: [], active: null }],
    ['wrong shape', '{"open":"a"}', { open: [], active: null }],
    ['absent', undefined, { open: [], active: null }],
  ])('%s', (_name, raw, expected) => {
    expect(readStoredTabs(memory(raw))).toEqual(expected);
  });

  it('stores saved tabs only, in order, with the active file id', () => {
    const state = withTabs(2);
    addTab(state, {});
    activate(state, 't2');
    const storage = memory();
    storeTabs(storage, state);
    expect(JSON.parse(storage.map.get(DOCS_TABS_KEY))).toEqual({ open: ['f1', 'f2'], active: 'f2' });
  });
});

describe('names', () => {
  it.each([
    ['free name kept', 'Plan.qdoc', ['Other.qdoc'], 'Plan.qdoc'],
    ['first copy', 'Plan.qdoc', ['plan.QDOC'], 'Plan (copy).qdoc'],
    ['second copy', 'Plan.qdoc', ['Plan.qdoc', 'Plan (copy).qdoc'], 'Plan (copy 2).qdoc'],
    ['no extension', 'Plan', ['Plan'], 'Plan (copy)'],
    ['leading dot only', '.qdoc', ['.qdoc'], '.qdoc (copy)'],
  ])('%s', (_n, name, taken, expected) => {
    expect(copyName(name, taken)).toBe(expected);
  });

  it('import kinds and titles, devices', () => {
    expect(importKind('Plan.MD')).toEqual({ kind: 'markdown', title: 'Plan' });
    expect(importKind(' x .markdown')).toEqual({ kind: 'markdown', title: 'x' });
    expect(importKind('.qdoc')).toEqual({ kind: 'qdoc', title: 'Untitled' });
    expect(importKind('a.pdf').kind).toBeNull();
    expect(['MacIntel', 'Win32', 'Linux x86_64', 'FreeBSD'].map(deviceLabel)).toEqual(['this Mac', 'this PC', 'this Linux PC', 'this computer']);
  });
});
