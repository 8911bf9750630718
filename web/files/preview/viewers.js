// The viewer of each kind, each its own chunk that loads the first time a file of its kind shows.

export const VIEWER_MODULES = Object.freeze({
  text: () => import('../viewers/TextViewer.svelte'),
});

/** The viewer component of a kind; rejects when its module cannot be loaded. */
export async function loadViewer(kind) {
  const load = VIEWER_MODULES[kind];
  if (!load) throw new Error(`no viewer for ${kind}`);
  return (await load()).default;
}
