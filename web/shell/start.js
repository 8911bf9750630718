// The interface of a window, loaded by the page's entry (main.js): the window's start-up steps,
// then its screen mounted (or, in the main window, its first screen taken over from the page).
import App from './App.svelte';
import { startUp } from '../app/startup.js';
import { mountWindow } from './router.js';

/** Starts the window on `target`; `drawn`: it holds the main window's first screen already. */
export function start(target, hash, drawn) {
  // Marks of the start-up timeline (read by the start-up benchmark through the page's timings).
  performance.mark('qm-modules-evaluated');
  startUp();
  performance.mark('qm-started');
  return mountWindow(target, hash, App, undefined, { drawn }).then((app) => {
    performance.mark('qm-mounted');
    return app;
  });
}
