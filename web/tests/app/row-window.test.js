// The rows in view of a long list of rows of one height.
import { describe, it, expect } from 'vitest';
import { visibleWindow } from '../../app/row-window.js';

describe('row window', () => {
  it('renders a window of rows around the scroll position only', () => {
    expect(visibleWindow({ scrollTop: 0, viewport: 680, rowHeight: 68, total: 20000 })).toEqual({ first: 0, last: 16 });
    expect(visibleWindow({ scrollTop: 68 * 19990, viewport: 680, rowHeight: 68, total: 20000 })).toEqual({ first: 19984, last: 20000 });
  });
});
