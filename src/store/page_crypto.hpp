// The page encryption of our SQLCipher build (third_party/sqlcipher/sqlcipher_unit.c): the
// algorithms are fetched once and each thread keeps its contexts for the key it last used;
// every kept key is wiped when a keyed connection closes.
#pragma once

extern "C" {
// Installs it; called before the first keyed connection, later calls do nothing.
void qm_sqlcipher_fast_page_crypto(void);
// How many threads keep a key or a context now (0 once every keyed connection has closed).
int qm_sqlcipher_threads_keeping_keys(void);
}
