// The texts the file preview and its viewers show.

export const PREVIEW_TEXTS = Object.freeze({
  unsupported: 'This file type can’t be previewed.',
  tooBig: 'This file is too big to preview.',
  loading: 'Loading preview…',
  loadFailed: 'Couldn’t load the preview.',
  saveCopy: 'Save a copy…',
});
