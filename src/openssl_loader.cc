// libssl and libcrypto are loaded on the first OpenSSL call instead of at
// program start: mapping and relocating them was most of what the dynamic
// loader did before main, and `--help`, completion and every failure that
// comes before a connection never need them. The program (not the tests or
// the sanitizer builds) is linked without them; this file stands in for each
// OpenSSL function the program calls and forwards it to the loaded library.
// A call the list below lacks fails the program's link ("undefined
// reference"): add a line for it, with the prototype of its header.

#include <dlfcn.h>
#include <errno.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

// libssl's dependencies (libcrypto) are searched through its handle as well.
constexpr const char* kLibrary = "libssl.so.3";

/// The library's handle, loaded once. Without it the program cannot go on,
/// as when the dynamic loader misses a library at start: the same report
/// and status.
void* Library() {
  static void* lib = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      std::fprintf(stderr, "%s: error while loading shared libraries: %s\n",
                   program_invocation_name, why ? why : kLibrary);
      _exit(127);
    }
  });
  return lib;
}

void* Symbol(const char* name) {
  void* fn = dlsym(Library(), name);
  if (!fn) {
    const char* why = dlerror();
    std::fprintf(stderr, "%s: symbol lookup error: %s\n", program_invocation_name,
                 why ? why : name);
    _exit(127);
  }
  return fn;
}

}  // namespace

// Each function resolves its counterpart on its first call.
#define TOVANE_OPENSSL_FN(ret, name, params, args)                             \
  extern "C" ret name params {                                                 \
    static const auto real = reinterpret_cast<decltype(&name)>(Symbol(#name)); \
    return real args;                                                          \
  }

TOVANE_OPENSSL_FN(int, ASN1_get_object,
                  (const unsigned char** a0, long* a1, int* a2, int* a3, long a4),
                  (a0, a1, a2, a3, a4))
TOVANE_OPENSSL_FN(void, BIO_clear_flags, (BIO * a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(int, BIO_free, (BIO * a0), (a0))
TOVANE_OPENSSL_FN(void*, BIO_get_data, (BIO * a0), (a0))
TOVANE_OPENSSL_FN(int, BIO_get_new_index, (), ())
TOVANE_OPENSSL_FN(BIO_METHOD*, BIO_meth_new, (int a0, const char* a1), (a0, a1))
TOVANE_OPENSSL_FN(int, BIO_meth_set_create, (BIO_METHOD * a0, int (*a1)(BIO*)), (a0, a1))
TOVANE_OPENSSL_FN(int, BIO_meth_set_ctrl, (BIO_METHOD * a0, long (*a1)(BIO*, int, long, void*)),
                  (a0, a1))
TOVANE_OPENSSL_FN(int, BIO_meth_set_destroy, (BIO_METHOD * a0, int (*a1)(BIO*)), (a0, a1))
TOVANE_OPENSSL_FN(int, BIO_meth_set_read, (BIO_METHOD * a0, int (*a1)(BIO*, char*, int)), (a0, a1))
TOVANE_OPENSSL_FN(int, BIO_meth_set_write, (BIO_METHOD * a0, int (*a1)(BIO*, const char*, int)),
                  (a0, a1))
TOVANE_OPENSSL_FN(BIO*, BIO_new, (const BIO_METHOD* a0), (a0))
TOVANE_OPENSSL_FN(BIO*, BIO_new_mem_buf, (const void* a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(void, BIO_set_data, (BIO * a0, void* a1), (a0, a1))
TOVANE_OPENSSL_FN(void, BIO_set_flags, (BIO * a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(void, BIO_set_init, (BIO * a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(void, CRYPTO_free, (void* a0, const char* a1, int a2), (a0, a1, a2))
TOVANE_OPENSSL_FN(void, ERR_clear_error, (), ())
TOVANE_OPENSSL_FN(unsigned long, ERR_peek_error, (), ())
TOVANE_OPENSSL_FN(unsigned long, ERR_peek_last_error, (), ())
TOVANE_OPENSSL_FN(const char*, ERR_reason_error_string, (unsigned long a0), (a0))
TOVANE_OPENSSL_FN(int, EVP_EncodeBlock, (unsigned char* a0, const unsigned char* a1, int a2),
                  (a0, a1, a2))
TOVANE_OPENSSL_FN(int, OPENSSL_sk_num, (const OPENSSL_STACK* a0), (a0))
TOVANE_OPENSSL_FN(void*, OPENSSL_sk_value, (const OPENSSL_STACK* a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(int, PEM_read_bio, (BIO * a0, char** a1, char** a2, unsigned char** a3, long* a4),
                  (a0, a1, a2, a3, a4))
TOVANE_OPENSSL_FN(int, RAND_bytes, (unsigned char* a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(unsigned char*, SHA1, (const unsigned char* a0, size_t a1, unsigned char* a2),
                  (a0, a1, a2))
TOVANE_OPENSSL_FN(unsigned char*, SHA256, (const unsigned char* a0, size_t a1, unsigned char* a2),
                  (a0, a1, a2))
TOVANE_OPENSSL_FN(const char*, SSL_CIPHER_get_version, (const SSL_CIPHER* a0), (a0))
TOVANE_OPENSSL_FN(const char*, SSL_CIPHER_standard_name, (const SSL_CIPHER* a0), (a0))
TOVANE_OPENSSL_FN(long, SSL_CTX_ctrl, (SSL_CTX * a0, int a1, long a2, void* a3), (a0, a1, a2, a3))
TOVANE_OPENSSL_FN(void, SSL_CTX_free, (SSL_CTX * a0), (a0))
TOVANE_OPENSSL_FN(X509_VERIFY_PARAM*, SSL_CTX_get0_param, (SSL_CTX * a0), (a0))
TOVANE_OPENSSL_FN(STACK_OF(SSL_CIPHER) *, SSL_CTX_get_ciphers, (const SSL_CTX* a0), (a0))
TOVANE_OPENSSL_FN(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* a0), (a0))
TOVANE_OPENSSL_FN(void, SSL_CTX_set1_cert_store, (SSL_CTX * a0, X509_STORE* a1), (a0, a1))
TOVANE_OPENSSL_FN(void, SSL_CTX_set_cert_store, (SSL_CTX * a0, X509_STORE* a1), (a0, a1))
TOVANE_OPENSSL_FN(int, SSL_CTX_set_ciphersuites, (SSL_CTX * a0, const char* a1), (a0, a1))
TOVANE_OPENSSL_FN(void, SSL_CTX_set_default_read_buffer_len, (SSL_CTX * a0, size_t a1), (a0, a1))
TOVANE_OPENSSL_FN(uint64_t, SSL_CTX_set_options, (SSL_CTX * a0, uint64_t a1), (a0, a1))
TOVANE_OPENSSL_FN(void, SSL_CTX_set_verify, (SSL_CTX * a0, int a1, SSL_verify_cb a2), (a0, a1, a2))
TOVANE_OPENSSL_FN(int, SSL_connect, (SSL * a0), (a0))
TOVANE_OPENSSL_FN(long, SSL_ctrl, (SSL * a0, int a1, long a2, void* a3), (a0, a1, a2, a3))
TOVANE_OPENSSL_FN(void, SSL_free, (SSL * a0), (a0))
TOVANE_OPENSSL_FN(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * a0), (a0))
TOVANE_OPENSSL_FN(int, SSL_get_error, (const SSL* a0, int a1), (a0, a1))
TOVANE_OPENSSL_FN(long, SSL_get_verify_result, (const SSL* a0), (a0))
TOVANE_OPENSSL_FN(BIO*, SSL_get_wbio, (const SSL* a0), (a0))
TOVANE_OPENSSL_FN(int, SSL_has_pending, (const SSL* a0), (a0))
TOVANE_OPENSSL_FN(SSL*, SSL_new, (SSL_CTX * a0), (a0))
TOVANE_OPENSSL_FN(int, SSL_read_ex, (SSL * a0, void* a1, size_t a2, size_t* a3), (a0, a1, a2, a3))
TOVANE_OPENSSL_FN(int, SSL_set1_host, (SSL * a0, const char* a1), (a0, a1))
TOVANE_OPENSSL_FN(void, SSL_set_bio, (SSL * a0, BIO* a1, BIO* a2), (a0, a1, a2))
TOVANE_OPENSSL_FN(int, SSL_write_ex, (SSL * a0, const void* a1, size_t a2, size_t* a3),
                  (a0, a1, a2, a3))
TOVANE_OPENSSL_FN(const SSL_METHOD*, TLS_client_method, (), ())
TOVANE_OPENSSL_FN(int, X509_LOOKUP_ctrl,
                  (X509_LOOKUP * a0, int a1, const char* a2, long a3, char** a4),
                  (a0, a1, a2, a3, a4))
TOVANE_OPENSSL_FN(X509_LOOKUP_METHOD*, X509_LOOKUP_file, (), ())
TOVANE_OPENSSL_FN(void*, X509_LOOKUP_get_method_data, (const X509_LOOKUP* a0), (a0))
TOVANE_OPENSSL_FN(X509_STORE*, X509_LOOKUP_get_store, (const X509_LOOKUP* a0), (a0))
TOVANE_OPENSSL_FN(X509_LOOKUP_METHOD*, X509_LOOKUP_hash_dir, (), ())
TOVANE_OPENSSL_FN(X509_LOOKUP_METHOD*, X509_LOOKUP_meth_new, (const char* a0), (a0))
TOVANE_OPENSSL_FN(int, X509_LOOKUP_meth_set_free,
                  (X509_LOOKUP_METHOD * a0, void (*a1)(X509_LOOKUP* ctx)), (a0, a1))
TOVANE_OPENSSL_FN(int, X509_LOOKUP_meth_set_get_by_subject,
                  (X509_LOOKUP_METHOD * a0, X509_LOOKUP_get_by_subject_fn a1), (a0, a1))
TOVANE_OPENSSL_FN(int, X509_LOOKUP_set_method_data, (X509_LOOKUP * a0, void* a1), (a0, a1))
TOVANE_OPENSSL_FN(X509_LOOKUP_METHOD*, X509_LOOKUP_store, (), ())
TOVANE_OPENSSL_FN(int, X509_NAME_cmp, (const X509_NAME* a0, const X509_NAME* a1), (a0, a1))
TOVANE_OPENSSL_FN(void, X509_NAME_free, (X509_NAME * a0), (a0))
TOVANE_OPENSSL_FN(X509*, X509_OBJECT_get0_X509, (const X509_OBJECT* a0), (a0))
TOVANE_OPENSSL_FN(X509_OBJECT*, X509_OBJECT_retrieve_by_subject,
                  (STACK_OF(X509_OBJECT) * a0, X509_LOOKUP_TYPE a1, const X509_NAME* a2),
                  (a0, a1, a2))
TOVANE_OPENSSL_FN(int, X509_OBJECT_set1_X509, (X509_OBJECT * a0, X509* a1), (a0, a1))
TOVANE_OPENSSL_FN(int, X509_STORE_add_cert, (X509_STORE * a0, X509* a1), (a0, a1))
TOVANE_OPENSSL_FN(X509_LOOKUP*, X509_STORE_add_lookup, (X509_STORE * a0, X509_LOOKUP_METHOD* a1),
                  (a0, a1))
TOVANE_OPENSSL_FN(void, X509_STORE_free, (X509_STORE * a0), (a0))
TOVANE_OPENSSL_FN(STACK_OF(X509_OBJECT) *, X509_STORE_get0_objects, (const X509_STORE* a0), (a0))
TOVANE_OPENSSL_FN(int, X509_STORE_lock, (X509_STORE * a0), (a0))
TOVANE_OPENSSL_FN(X509_STORE*, X509_STORE_new, (), ())
TOVANE_OPENSSL_FN(int, X509_STORE_unlock, (X509_STORE * a0), (a0))
TOVANE_OPENSSL_FN(int, X509_STORE_up_ref, (X509_STORE * a0), (a0))
TOVANE_OPENSSL_FN(int, X509_check_purpose, (X509 * a0, int a1, int a2), (a0, a1, a2))
TOVANE_OPENSSL_FN(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * a0, const char* a1),
                  (a0, a1))
TOVANE_OPENSSL_FN(int, X509_VERIFY_PARAM_set_flags, (X509_VERIFY_PARAM * a0, unsigned long a1),
                  (a0, a1))
TOVANE_OPENSSL_FN(void, X509_free, (X509 * a0), (a0))
TOVANE_OPENSSL_FN(const char*, X509_get_default_cert_dir, (), ())
TOVANE_OPENSSL_FN(const char*, X509_get_default_cert_dir_env, (), ())
TOVANE_OPENSSL_FN(const char*, X509_get_default_cert_file, (), ())
TOVANE_OPENSSL_FN(const char*, X509_get_default_cert_file_env, (), ())
TOVANE_OPENSSL_FN(const char*, X509_verify_cert_error_string, (long a0), (a0))
TOVANE_OPENSSL_FN(X509*, d2i_X509, (X509 * *a0, const unsigned char** a1, long a2), (a0, a1, a2))
TOVANE_OPENSSL_FN(X509_NAME*, d2i_X509_NAME, (X509_NAME * *a0, const unsigned char** a1, long a2),
                  (a0, a1, a2))
