/*
 * The SQLCipher amalgamation, and page encryption that does not look its algorithms up again
 * for every page.
 *
 * The library's OpenSSL provider fetches HMAC, the digest and AES-256-CBC from OpenSSL's
 * provider store (a hash table under a read-write lock) and allocates fresh contexts for every
 * page it encrypts or checks, and sets the HMAC key up again each time: with OpenSSL 3 that is
 * more work than the page's own AES and SHA-512. Here the algorithms are fetched once, and
 * each thread keeps one HMAC context per digest and one AES context per direction, set up for
 * the key it last used. The algorithms, keys, IVs and page layout are the library's, so the
 * files are byte for byte what the stock provider reads and writes; anything unexpected falls
 * back to the stock functions. When a keyed connection closes, every thread's kept keys and
 * contexts are wiped and freed, as the library wipes its own: a closed (locked) store leaves no
 * key behind in them.
 */
#include "sqlite3.c"

#if defined(SQLCIPHER_CRYPTO_OPENSSL) && defined(OPENSSL_VERSION_NUMBER) && \
    OPENSSL_VERSION_NUMBER >= 0x30000000L

#include <pthread.h>

#define QM_KEY_MAX 64

struct qm_keyed {
  int key_sz; /* 0: no key set up yet */
  unsigned char key[QM_KEY_MAX];
};

struct qm_thread_crypto {
  pthread_mutex_t m; /* held while the thread uses its contexts, and while they are wiped */
  struct qm_thread_crypto *prev, *next; /* every thread's, under qm_all_m */
  EVP_MAC_CTX *mac[3]; /* SHA1, SHA256, SHA512 */
  struct qm_keyed mac_key[3];
  EVP_CIPHER_CTX *cipher[2]; /* decrypt, encrypt */
  struct qm_keyed cipher_key[2];
};

static pthread_mutex_t qm_all_m = PTHREAD_MUTEX_INITIALIZER;
static struct qm_thread_crypto *qm_all = NULL;

static pthread_once_t qm_once = PTHREAD_ONCE_INIT;
static pthread_key_t qm_tls_key;
static int qm_ready = 0;
static EVP_MAC *qm_hmac_alg = NULL;
static EVP_CIPHER *qm_aes = NULL;
static __thread struct qm_thread_crypto *qm_tls = NULL;

/* Frees the contexts and wipes the keys a thread kept (t->m held, or t no longer listed). */
static void qm_forget(struct qm_thread_crypto *t) {
  int i;
  for (i = 0; i < 3; i++) {
    EVP_MAC_CTX_free(t->mac[i]);
    t->mac[i] = NULL;
    OPENSSL_cleanse(&t->mac_key[i], sizeof(t->mac_key[i]));
  }
  for (i = 0; i < 2; i++) {
    EVP_CIPHER_CTX_free(t->cipher[i]);
    t->cipher[i] = NULL;
    OPENSSL_cleanse(&t->cipher_key[i], sizeof(t->cipher_key[i]));
  }
}

static void qm_thread_free(void *p) {
  struct qm_thread_crypto *t = p;
  if (t == NULL) return;
  pthread_mutex_lock(&qm_all_m);
  if (t->prev != NULL) t->prev->next = t->next;
  else qm_all = t->next;
  if (t->next != NULL) t->next->prev = t->prev;
  pthread_mutex_unlock(&qm_all_m);
  qm_forget(t);
  pthread_mutex_destroy(&t->m);
  OPENSSL_cleanse(t, sizeof(*t));
  OPENSSL_free(t);
}

static void qm_fetch(void) {
  if (pthread_key_create(&qm_tls_key, qm_thread_free) != 0) return;
  qm_hmac_alg = EVP_MAC_fetch(NULL, "HMAC", NULL);
  qm_aes = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL);
  qm_ready = qm_hmac_alg != NULL && qm_aes != NULL;
}

static struct qm_thread_crypto *qm_thread(void) {
  if (qm_tls != NULL) return qm_tls;
  if (!qm_ready) return NULL;
  qm_tls = OPENSSL_zalloc(sizeof(struct qm_thread_crypto));
  if (qm_tls == NULL) return NULL;
  if (pthread_mutex_init(&qm_tls->m, NULL) != 0) {
    OPENSSL_free(qm_tls);
    qm_tls = NULL;
    return NULL;
  }
  if (pthread_setspecific(qm_tls_key, qm_tls) != 0) {
    pthread_mutex_destroy(&qm_tls->m);
    OPENSSL_free(qm_tls);
    qm_tls = NULL;
    return NULL;
  }
  pthread_mutex_lock(&qm_all_m);
  qm_tls->next = qm_all;
  if (qm_all != NULL) qm_all->prev = qm_tls;
  qm_all = qm_tls;
  pthread_mutex_unlock(&qm_all_m);
  return qm_tls;
}

/* Whether `k` holds exactly this key; otherwise it is made to (when it fits). */
static int qm_same_key(struct qm_keyed *k, const unsigned char *key, int key_sz) {
  if (k->key_sz == key_sz && key_sz > 0 && memcmp(k->key, key, (size_t)key_sz) == 0) return 1;
  OPENSSL_cleanse(k->key, sizeof(k->key));
  k->key_sz = 0;
  return 0;
}

static void qm_remember_key(struct qm_keyed *k, const unsigned char *key, int key_sz) {
  if (key_sz <= 0 || key_sz > QM_KEY_MAX) return;
  memcpy(k->key, key, (size_t)key_sz);
  k->key_sz = key_sz;
}

static int qm_hmac_kept(struct qm_thread_crypto *t, int a, unsigned char *hmac_key, int key_sz,
                        unsigned char *in, int in_sz, unsigned char *in2, int in2_sz,
                        unsigned char *out);

static int qm_hmac(void *ctx, int algorithm, unsigned char *hmac_key, int key_sz,
                   unsigned char *in, int in_sz, unsigned char *in2, int in2_sz,
                   unsigned char *out) {
  struct qm_thread_crypto *t = qm_thread();
  int a, rc;
  if (algorithm == SQLCIPHER_HMAC_SHA1) a = 0;
  else if (algorithm == SQLCIPHER_HMAC_SHA256) a = 1;
  else if (algorithm == SQLCIPHER_HMAC_SHA512) a = 2;
  else a = -1;
  if (t == NULL || a < 0 || in == NULL || hmac_key == NULL || key_sz <= 0)
    return sqlcipher_openssl_hmac(ctx, algorithm, hmac_key, key_sz, in, in_sz, in2, in2_sz, out);
  pthread_mutex_lock(&t->m);
  rc = qm_hmac_kept(t, a, hmac_key, key_sz, in, in_sz, in2, in2_sz, out);
  pthread_mutex_unlock(&t->m);
  return rc;
}

static int qm_hmac_kept(struct qm_thread_crypto *t, int a, unsigned char *hmac_key, int key_sz,
                        unsigned char *in, int in_sz, unsigned char *in2, int in2_sz,
                        unsigned char *out) {
  static const char *digests[3] = {"sha1", "sha256", "sha512"};
  EVP_MAC_CTX *m;
  size_t outlen = 0;
  m = t->mac[a];
  if (m == NULL) {
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string("digest", (char *)digests[a], 0);
    params[1] = OSSL_PARAM_construct_end();
    m = EVP_MAC_CTX_new(qm_hmac_alg);
    if (m == NULL) goto error;
    if (!EVP_MAC_CTX_set_params(m, params)) {
      EVP_MAC_CTX_free(m);
      goto error;
    }
    t->mac[a] = m;
    t->mac_key[a].key_sz = 0;
  }
  if (qm_same_key(&t->mac_key[a], hmac_key, key_sz)) {
    /* The context keeps the key's inner and outer states: start again from them. */
    if (!EVP_MAC_init(m, NULL, 0, NULL)) goto error;
  } else {
    if (!EVP_MAC_init(m, hmac_key, (size_t)key_sz, NULL)) goto error;
    qm_remember_key(&t->mac_key[a], hmac_key, key_sz);
  }
  if (!EVP_MAC_update(m, in, (size_t)in_sz)) goto error;
  if (in2 != NULL && !EVP_MAC_update(m, in2, (size_t)in2_sz)) goto error;
  if (!EVP_MAC_final(m, out, &outlen, EVP_MAC_CTX_get_mac_size(m))) goto error;
  return SQLITE_OK;
error:
  sqlcipher_openssl_log_errors();
  /* A context left half-way is not used again. */
  EVP_MAC_CTX_free(t->mac[a]);
  t->mac[a] = NULL;
  qm_same_key(&t->mac_key[a], NULL, -1);
  return SQLITE_ERROR;
}

static int qm_cipher_kept(struct qm_thread_crypto *t, int d, unsigned char *key, int key_sz,
                          unsigned char *iv, unsigned char *in, int in_sz, unsigned char *out);

static int qm_cipher(void *ctx, int mode, unsigned char *key, int key_sz, unsigned char *iv,
                     unsigned char *in, int in_sz, unsigned char *out) {
  struct qm_thread_crypto *t = qm_thread();
  int rc;
  if (t == NULL || key == NULL || key_sz != EVP_CIPHER_get_key_length(qm_aes))
    return sqlcipher_openssl_cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  pthread_mutex_lock(&t->m);
  rc = qm_cipher_kept(t, mode == CIPHER_ENCRYPT ? 1 : 0, key, key_sz, iv, in, in_sz, out);
  pthread_mutex_unlock(&t->m);
  return rc;
}

static int qm_cipher_kept(struct qm_thread_crypto *t, int d, unsigned char *key, int key_sz,
                          unsigned char *iv, unsigned char *in, int in_sz, unsigned char *out) {
  EVP_CIPHER_CTX *c;
  int len = 0, last = 0;
  c = t->cipher[d];
  if (c == NULL) {
    c = EVP_CIPHER_CTX_new();
    if (c == NULL) goto error;
    if (!EVP_CipherInit_ex2(c, qm_aes, NULL, NULL, d, NULL)) {
      EVP_CIPHER_CTX_free(c);
      goto error;
    }
    t->cipher[d] = c;
    t->cipher_key[d].key_sz = 0;
  }
  if (qm_same_key(&t->cipher_key[d], key, key_sz)) {
    /* Same key schedule, new IV. */
    if (!EVP_CipherInit_ex2(c, NULL, NULL, iv, d, NULL)) goto error;
  } else {
    if (!EVP_CipherInit_ex2(c, NULL, key, iv, d, NULL)) goto error;
    qm_remember_key(&t->cipher_key[d], key, key_sz);
  }
  if (!EVP_CIPHER_CTX_set_padding(c, 0)) goto error;
  if (!EVP_CipherUpdate(c, out, &len, in, in_sz)) goto error;
  if (!EVP_CipherFinal_ex(c, out + len, &last)) goto error;
  if (len + last != in_sz) goto error;
  return SQLITE_OK;
error:
  sqlcipher_openssl_log_errors();
  EVP_CIPHER_CTX_free(t->cipher[d]);
  t->cipher[d] = NULL;
  qm_same_key(&t->cipher_key[d], NULL, -1);
  return SQLITE_ERROR;
}

/* A keyed connection's codec goes: what any thread kept of a key goes with it. */
static int qm_ctx_free(void **ctx) {
  struct qm_thread_crypto *t;
  pthread_mutex_lock(&qm_all_m);
  for (t = qm_all; t != NULL; t = t->next) {
    pthread_mutex_lock(&t->m);
    qm_forget(t);
    pthread_mutex_unlock(&t->m);
  }
  pthread_mutex_unlock(&qm_all_m);
  return sqlcipher_openssl_ctx_free(ctx);
}

static void qm_install(void) {
  sqlcipher_provider *p;
  qm_fetch();
  if (!qm_ready || sqlite3_initialize() != SQLITE_OK) return;
  /* Held for the life of the process, so the registered provider (changed below) is never
     freed and set up again as the stock one when the last keyed connection closes. */
  sqlcipher_activate();
  p = sqlcipher_get_provider();
  if (p == NULL) return;
  p->hmac = qm_hmac;
  p->cipher = qm_cipher;
  p->ctx_free = qm_ctx_free;
}

int qm_sqlcipher_threads_keeping_keys(void) {
  struct qm_thread_crypto *t;
  int n = 0, i, kept;
  pthread_mutex_lock(&qm_all_m);
  for (t = qm_all; t != NULL; t = t->next) {
    pthread_mutex_lock(&t->m);
    kept = 0;
    for (i = 0; i < 3; i++) kept |= t->mac_key[i].key_sz > 0 || t->mac[i] != NULL;
    for (i = 0; i < 2; i++) kept |= t->cipher_key[i].key_sz > 0 || t->cipher[i] != NULL;
    pthread_mutex_unlock(&t->m);
    n += kept;
  }
  pthread_mutex_unlock(&qm_all_m);
  return n;
}

/* Called before the first keyed connection; later calls do nothing. */
void qm_sqlcipher_fast_page_crypto(void) { pthread_once(&qm_once, qm_install); }

#else

void qm_sqlcipher_fast_page_crypto(void) {}
int qm_sqlcipher_threads_keeping_keys(void) { return 0; }

#endif
