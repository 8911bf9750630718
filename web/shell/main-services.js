// The main window's own services, started once its first screen has painted: the one runner of
// sync passes (sync requests from every window are answered here), with the chat boards' and
// the files' steps of the pass and the locked-mode uploads, the folder refreshes that follow
// each pass, and the messages other windows hand over to the composer.
import '../chat/boards.js';
import '../sync/transfers.js';
import { startSyncDriver } from '../sync/driver.svelte.js';
import { followPasses } from '../mail/state.svelte.js';
import { followComposeEntries } from '../mail/compose-state.svelte.js';

/** Starts the services; the answer stops them again. */
export function startMainServices() {
  const stops = [startSyncDriver(), followPasses(), followComposeEntries()];
  return () => stops.forEach((stop) => stop());
}
