// Spreadsheets read by SheetJS. This runs inside the spreadsheet worker: the library parses
// files from outside and has known faults with crafted ones, so it gets no page, no bridge and
// nothing but the bytes, and hands back only names and table HTML (sanitised by the page).

import { read, utils } from 'xlsx';
import { checkZipExpansion } from './zip.js';

const isZip = (b) => b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;

/** The workbook of the bytes; a ZIP-based one is first checked for how far it unpacks. */
export async function openWorkbook(bytes) {
  if (isZip(bytes)) await checkZipExpansion(bytes);
  return read(bytes, { type: 'array', cellFormula: false, cellHTML: false, bookVBA: false });
}

/** The sheet's cells as an HTML table (not editable). */
export function sheetTable(workbook, name) {
  const sheet = workbook.Sheets[name];
  if (!sheet) return '<table></table>';
  return utils.sheet_to_html(sheet, { editable: false, header: '', footer: '' });
}
