// The viewer of each kind, each its own chunk that loads the first time a file of its kind shows.

export const VIEWER_MODULES = Object.freeze({
  eml: () => import('../viewers/EmlViewer.svelte'),
  text: () => import('../viewers/TextViewer.svelte'),
  markdown: () => import('../viewers/MarkdownViewer.svelte'),
  image: () => import('../viewers/ImageViewer.svelte'),
  pdf: () => import('../viewers/PdfViewer.svelte'),
  audio: () => import('../viewers/MediaViewer.svelte'),
  video: () => import('../viewers/MediaViewer.svelte'),
  sheet: () => import('../viewers/SheetViewer.svelte'),
  docx: () => import('../viewers/DocxViewer.svelte'),
  zip: () => import('../viewers/ZipViewer.svelte'),
  epub: () => import('../viewers/EpubViewer.svelte'),
});

/** The viewer component of a kind; rejects when its module cannot be loaded. */
export async function loadViewer(kind) {
  const load = VIEWER_MODULES[kind];
  if (!load) throw new Error(`no viewer for ${kind}`);
  return (await load()).default;
}
