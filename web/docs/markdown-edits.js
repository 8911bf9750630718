// The Markdown toolbar's edits on a text and its selection. Each takes {text, start, end} and
// answers the new text with the selection to put back into the text area.

/** Wraps the selection in `marker` on both sides; the selection still covers the same text. */
export function wrapSelection({ text, start, end }, marker) {
  const next = text.slice(0, start) + marker + text.slice(start, end) + marker + text.slice(end);
  return { text: next, start: start + marker.length, end: end + marker.length };
}

/**
 * Prefixes every selected line that lacks it with `prefix`: from the line holding the start to
 * the line holding the end (the end's line is left out when the selection ends at its start).
 */
export function prefixLines({ text, start, end }, prefix) {
  const first = text.lastIndexOf('\n', start - 1) + 1;
  let last = end;
  if (end > start && (end === 0 || text[end - 1] === '\n')) last = end - 1;
  const lastBreak = text.indexOf('\n', Math.max(last, first));
  const stop = lastBreak === -1 ? text.length : lastBreak;
  const lines = text.slice(first, stop).split('\n');
  let added = 0;
  const out = lines.map((line) => {
    if (line.startsWith(prefix)) return line;
    added += prefix.length;
    return prefix + line;
  });
  const firstHad = lines[0].startsWith(prefix);
  return {
    text: text.slice(0, first) + out.join('\n') + text.slice(stop),
    start: firstHad ? start : start + prefix.length,
    end: end + added,
  };
}

/** Turns the selection (or "text") into a link and selects its "url" to type over. */
export function insertLink({ text, start, end }) {
  const label = text.slice(start, end) || 'text';
  const link = `[${label}](url)`;
  const urlAt = start + label.length + 3;
  return { text: text.slice(0, start) + link + text.slice(end), start: urlAt, end: urlAt + 3 };
}
