// Build settings. Each can be set at build time through the environment variable of the same
// name (see vite.config.js); the defaults are the production values.

/** @type {Record<string, string | undefined>} */
const env = import.meta.env ?? {};

/** The service's web-app origin: every API request goes under it. */
export const BASE_ORIGIN = env.VITE_QM_BASE_ORIGIN || 'https://app.quillmere.com';

/** The maker's web site: its domain, home page and download page. */
export const MAKER_DOMAIN = env.VITE_QM_MAKER_DOMAIN || 'quillmere.com';
export const MAKER_HOME = env.VITE_QM_MAKER_HOME || 'https://quillmere.com/';
export const MAKER_DOWNLOAD = env.VITE_QM_MAKER_DOWNLOAD || 'https://quillmere.com/download/';
