// Which viewer fits a file, how big a file each kind may be, and how media is typed for playback.
// The files window, the mail reader, the chat window and the photo gallery all ask these.

export const MiB = 1048576;

/** Every preview kind; "odt" and "unsupported" have no viewer. */
export const PREVIEW_KINDS = Object.freeze([
  'eml', 'text', 'markdown', 'image', 'pdf', 'audio', 'video', 'sheet', 'docx', 'odt', 'zip', 'epub', 'unsupported',
]);

const BY_EXTENSION = new Map();
for (const [kind, list] of Object.entries({
  text: 'txt text log csv tsv json xml yaml yml toml ini conf env js ts jsx tsx css html htm py rb rs go php java c h cpp sh sql',
  eml: 'eml',
  markdown: 'md markdown mdown mkd',
  image: 'png jpg jpeg gif webp svg bmp ico avif',
  pdf: 'pdf',
  audio: 'mp3 m4a wav ogg oga flac aac',
  video: 'mp4 m4v webm mov ogv',
  sheet: 'xlsx ods xls',
  docx: 'docx',
  odt: 'odt',
  zip: 'zip',
  epub: 'epub',
  unsupported: 'rtf',
})) {
  for (const ext of list.split(' ')) BY_EXTENSION.set(ext, kind);
}

const BY_TYPE = new Map([
  ['application/pdf', 'pdf'],
  ['text/markdown', 'markdown'],
  ['text/rtf', 'unsupported'],
  ['application/rtf', 'unsupported'],
  ['application/json', 'text'],
  ['application/xml', 'text'],
  ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'sheet'],
  ['application/vnd.oasis.opendocument.spreadsheet', 'sheet'],
  ['application/vnd.ms-excel', 'sheet'],
  ['application/epub+zip', 'epub'],
  ['application/zip', 'zip'],
  ['application/x-zip-compressed', 'zip'],
  ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'docx'],
  ['application/vnd.oasis.opendocument.text', 'odt'],
]);

const CAPS = Object.freeze({
  eml: 12 * MiB,
  text: 8 * MiB,
  markdown: 8 * MiB,
  image: 20 * MiB,
  pdf: 40 * MiB,
  audio: 40 * MiB,
  video: 250 * MiB,
  sheet: 12 * MiB,
  docx: 12 * MiB,
  odt: 12 * MiB,
  zip: 100 * MiB,
  epub: 25 * MiB,
});

const PLAYBACK = new Map([
  ['mp4', 'video/mp4'],
  ['m4v', 'video/mp4'],
  ['webm', 'video/webm'],
  ['mov', 'video/quicktime'],
  ['ogv', 'video/ogg'],
  ['mp3', 'audio/mpeg'],
  ['m4a', 'audio/mp4'],
  ['wav', 'audio/wav'],
  ['ogg', 'audio/ogg'],
  ['oga', 'audio/ogg'],
  ['flac', 'audio/flac'],
  ['aac', 'audio/aac'],
]);

/** The text after the last dot, lower-cased; none when that dot is the first or last character. */
export function extensionOf(filename) {
  const name = String(filename ?? '');
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1).toLowerCase();
}

/** A content type lower-cased, without its parameters. */
function bareType(contentType) {
  return String(contentType ?? '').toLowerCase().split(';')[0].trim();
}

/** The preview kind of a file: by its extension, else by its content type. */
export function previewKind(contentType, filename) {
  const byName = BY_EXTENSION.get(extensionOf(filename));
  if (byName) return byName;
  if (contentType === 'message/rfc822') return 'eml';
  const type = bareType(contentType);
  const exact = BY_TYPE.get(type);
  if (exact) return exact;
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('audio/')) return 'audio';
  if (type.startsWith('video/')) return 'video';
  if (type.startsWith('text/')) return 'text';
  return 'unsupported';
}

/** A kind that has a viewer stays as it is; "odt" and anything unknown become "unsupported". */
export function viewerKind(kind) {
  return kind !== 'odt' && kind !== 'unsupported' && Object.hasOwn(CAPS, kind) ? kind : 'unsupported';
}

/** The size cap of a kind in bytes; none (Infinity) for "unsupported". */
export function previewCap(kind) {
  return Object.hasOwn(CAPS, kind) ? CAPS[kind] : Infinity;
}

/** True when a file of this size is above its kind's cap ("unsupported" never is). */
export function tooBigToPreview(kind, size) {
  return Number(size) > previewCap(kind);
}

/** The type audio and video are played as. */
export function mediaType(contentType, filename) {
  const type = bareType(contentType);
  if (type.startsWith('audio/') || type.startsWith('video/')) return type;
  return PLAYBACK.get(extensionOf(filename)) ?? contentType;
}
