// Which component a window mounts, chosen by the location fragment (routes.js).

import { mount, hydrate } from 'svelte';
import { logLine } from '../app/services.js';
import { ROUTES, showLoadFailure } from './routes.js';

export { ROUTES, routeFor } from './routes.js';

/**
 * Mounts the window's component on `target`. The main window's root is given directly; the
 * others load on demand. A window whose component fails to load says so instead of staying blank.
 * With `drawn`, `target` already holds the main window's first screen as the built page drew it
 * (busy until now): the root takes that over instead of drawing it again.
 */
export async function mountWindow(target, hash, Root, routes = ROUTES, { drawn = false } = {}) {
  const key = Object.hasOwn(routes, hash) ? hash : null;
  if (key === null) {
    const app = drawn ? hydrate(Root, { target }) : mount(Root, { target });
    target.removeAttribute('aria-busy');
    return app;
  }
  try {
    const module = await routes[key]();
    return mount(module.default, { target });
  } catch (e) {
    logLine(`window ${key} failed to load: ${showLoadFailure(target, e)}`);
    return null;
  }
}
