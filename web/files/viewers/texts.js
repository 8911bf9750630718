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
  chapterFailed: 'Could not open this chapter.',
});

/** The message of a failure, or the viewer's own text when it has none. */
export function failureText(error, fallback) {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.trim() !== '' ? message : fallback;
}

