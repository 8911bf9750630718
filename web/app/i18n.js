// Look-up in the text catalogue by a dotted key, with {word} placeholders filled from a map.

import { catalogue } from './texts.js';

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function lookup(root, key, values) {
  let node = root;
  for (const part of key.split('.')) {
    if (node == null || typeof node !== 'object' || !Object.hasOwn(node, part)) {
      throw new Error(`i18n: missing key ${key}`);
    }
    node = node[part];
  }
  if (typeof node !== 'string') throw new Error(`i18n: key ${key} did not resolve to a string`);
  if (!values) return node;
  return node.replace(PLACEHOLDER, (whole, word) =>
    Object.hasOwn(values, word) ? String(values[word]) : whole,
  );
}

/** The catalogue text of `key`, with its placeholders filled from `values` when given. */
export function t(key, values) {
  return lookup(catalogue, key, values);
}
