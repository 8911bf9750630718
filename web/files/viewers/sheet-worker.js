// The spreadsheet worker: {open, bytes} answers {names} and {sheet, name} answers {html, clipped}; a
// failure answers {error}.
import { openWorkbook, sheetTable } from './sheet-work.js';

let workbook = null;

self.onmessage = async ({ data }) => {
  try {
    if (data.open) {
      workbook = null;
      workbook = await openWorkbook(new Uint8Array(data.bytes));
      self.postMessage({ id: data.id, names: [...workbook.SheetNames] });
    } else if (data.sheet) {
      if (!workbook) throw new Error('');
      self.postMessage({ id: data.id, ...sheetTable(workbook, data.name) });
    }
  } catch (e) {
    self.postMessage({ id: data.id, error: e instanceof Error ? e.message : String(e ?? '') });
  }
};
