// The page the rich viewers show inside an inline frame whose sandbox attribute is empty: no
// scripts, no same-origin rights, and a policy of its own that loads nothing from outside.

export const SANDBOX_CSP =
  "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; media-src data: blob:";

const BASE_STYLE =
  'html,body{margin:0}' +
  'body{padding:16px;font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:#1a1a1a;background:#fff}' +
  'img{max-width:100%;height:auto}' +
  'table{border-collapse:collapse}' +
  'td,th{border:1px solid #ddd;padding:4px 8px}' +
  'pre{white-space:pre-wrap}';

/** A complete HTML document around an already sanitised body; `extraHead` goes after our style. */
export function sandboxedPage(body, extraHead = '') {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${SANDBOX_CSP}">` +
    '<base target="_blank">' +
    `<style>${BASE_STYLE}</style>` +
    String(extraHead ?? '') +
    '</head><body>' +
    String(body ?? '') +
    '</body></html>'
  );
}
