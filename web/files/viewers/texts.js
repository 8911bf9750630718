// The texts the viewers show.

export const VIEWER_TEXTS = Object.freeze({
  markdownTitle: 'Markdown preview',
  sheetTitle: 'Spreadsheet preview',
  documentTitle: 'Document preview',
  messageTitle: 'Message preview',
  chapterTitle: 'EPUB chapter',
  renderingPdf: 'Rendering PDF…',
  pdfFailed: 'Could not render this PDF.',
  sheetFailed: 'Could not read this spreadsheet.',
  renderingDocument: 'Rendering document…',
  documentFailed: 'Could not render this document.',
  archiveFailed: 'Could not read this archive.',
  archiveEmpty: 'This archive is empty.',
  extract: 'Extract',
  extracting: 'Extracting…',
  extractFailed: 'Could not extract this entry.',
  name: 'Name',
  size: 'Size',
  openingMessage: 'Opening the message…',
  messageFailed: 'This file doesn’t parse as a message.',
  noSubject: '(no subject)',
  from: 'From',
  to: 'To',
  date: 'Date',
  opening: 'Opening…',
  epubFailed: 'Could not open this EPUB.',
  imageUnreadable: 'This image can’t be previewed: its size can’t be read from the file.',
  chapterFailed: 'Could not open this chapter.',
});

const count = (n) => Number(n).toLocaleString('en-US');

/** Said in place of an image whose header declares more pixels than a preview decodes. */
export function imageTooLargeText({ width, height }) {
  return `This image is too large to preview (${count(width)} × ${count(height)} pixels).`;
}

/** Said above a sheet larger than a preview shows. */
export function sheetClippedText({ rows, columns, shownRows, shownColumns }) {
  return `This sheet has ${count(rows)} rows and ${count(columns)} columns; the preview shows the first ${count(shownRows)} rows and ${count(shownColumns)} columns.`;
}

/** The message of a failure, or the viewer's own text when it has none. */
export function failureText(error, fallback) {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.trim() !== '' ? message : fallback;
}

