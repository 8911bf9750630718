// The interface's local-storage entries of an account, dropped with its local copy.
import { describe, it, expect } from 'vitest';
import { clearLocalTraces } from '../../app/local-traces.js';

describe('local traces', () => {
  it('drops only the interface own local-storage entries', () => {
    localStorage.clear();
    for (const k of ['quillmere.filesWindow.state', 'quillmere.docsWindow.tabs', 'quillmere.reader.settings', 'quillmere.reader.pos.ab12', 'other']) {
      localStorage.setItem(k, '1');
    }
    clearLocalTraces();
    expect(Object.keys(localStorage)).toEqual(['other']);
  });
});
