// Spreadsheets read by SheetJS. This runs inside the spreadsheet worker: the library parses
// files from outside and has known faults with crafted ones, so it gets no page, no bridge and
// nothing but the bytes, and hands back only names and table HTML (sanitised by the page).

import { read, utils } from 'xlsx';
import { checkZipExpansion } from './zip.js';

const isZip = (b) => b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;

/**
 * The most of a sheet a preview shows. A sheet may declare any range (a small file can declare
 * every cell there is), and the table is built cell by cell, each cell looking through the merged
 * ranges.
 */
export const SHEET_LIMITS = Object.freeze({ rows: 1000, columns: 50, merges: 100 });

/** The workbook of the bytes; a ZIP-based one is first checked for how far it unpacks. */
export async function openWorkbook(bytes) {
  if (isZip(bytes)) await checkZipExpansion(bytes);
  return read(bytes, { type: 'array', cellFormula: false, cellHTML: false, bookVBA: false });
}

/**
 * The sheet's cells as an HTML table (not editable), at most the first rows and columns of the
 * limits; `clipped` tells the sheet's whole size and what is shown when it is larger, else null.
 * @returns {{ html: string, clipped: { rows: number, columns: number, shownRows: number, shownColumns: number } | null }}
 */
export function sheetTable(workbook, name) {
  const sheet = workbook.Sheets[name];
  if (!sheet || !sheet['!ref']) return { html: '<table></table>', clipped: null };
  const declared = utils.decode_range(sheet['!fullref'] ?? sheet['!ref']);
  const range = utils.decode_range(sheet['!ref']);
  const shown = {
    s: range.s,
    e: { r: Math.min(range.e.r, range.s.r + SHEET_LIMITS.rows - 1), c: Math.min(range.e.c, range.s.c + SHEET_LIMITS.columns - 1) },
  };
  const merges = (sheet['!merges'] ?? [])
    .filter((m) => m.s.r <= shown.e.r && m.s.c <= shown.e.c && m.e.r >= shown.s.r && m.e.c >= shown.s.c)
    .slice(0, SHEET_LIMITS.merges);
  const kept = { ref: sheet['!ref'], merges: sheet['!merges'] };
  sheet['!ref'] = utils.encode_range(shown);
  sheet['!merges'] = merges;
  let html;
  try {
    html = utils.sheet_to_html(sheet, { editable: false, header: '', footer: '' });
  } finally {
    sheet['!ref'] = kept.ref;
    sheet['!merges'] = kept.merges;
  }
  const rows = Math.max(0, declared.e.r - declared.s.r + 1);
  const columns = Math.max(0, declared.e.c - declared.s.c + 1);
  const shownRows = Math.max(0, shown.e.r - shown.s.r + 1);
  const shownColumns = Math.max(0, shown.e.c - shown.s.c + 1);
  const clipped = rows > shownRows || columns > shownColumns ? { rows, columns, shownRows, shownColumns } : null;
  return { html, clipped };
}
