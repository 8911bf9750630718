// What marks a password vault among stored files, for every area that must keep one from
// leaving other than through the Vault's own export. Free of the vault's format library.

export const VAULT_REFUSAL = 'A password vault can only leave through the Vault’s own export.';

/** Whether a file name names a vault (".kdbx", any case). */
export function isVaultFile(name) {
  return /\.kdbx$/i.test(String(name ?? ''));
}
