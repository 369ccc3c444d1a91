#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "net/cert_bundle.h"

namespace tovane::net {

TrustPaths TrustFromEnvironment() {
  TrustPaths t;
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) t.ca_file = f;
  if (const char* d = std::getenv(X509_get_default_cert_dir_env()); d && *d) t.ca_dir = d;
  return t;
}

namespace {

/// The lookups SSL_CTX_set_default_verify_paths would add, with the paths
/// given instead of the environment: the file, the hashed directory and the
/// store lookup over the same directory. The file's certificates are decoded
/// when a chain asks for their subject; a file the lazy index refuses is read
/// whole, as before. A missing file or directory is no error, only no trust
/// from it.
X509_STORE* BuildTrustStore(const TrustPaths& paths) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const std::string file = paths.ca_file.empty() ? X509_get_default_cert_file() : paths.ca_file;
  const std::string dir = paths.ca_dir.empty() ? X509_get_default_cert_dir() : paths.ca_dir;
  if (!AddLazyFileLookup(store, file)) {
    if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(l, file.c_str(), X509_FILETYPE_PEM);
    }
  }
  if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(l, dir.c_str(), X509_FILETYPE_PEM);
  }
  if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
    X509_LOOKUP_add_store(l, dir.c_str());
  }
  ERR_clear_error();
  return store;
}

}  // namespace

X509_STORE* SharedTrustStore(const TrustPaths& paths) {
  static std::mutex mu;
  static TrustPaths built_for;
  static X509_STORE* store = nullptr;  // one reference held for the process
  std::lock_guard lock(mu);
  // Other paths than the last (only tests change the environment) build anew.
  if (!store || built_for != paths) {
    X509_STORE* fresh = BuildTrustStore(paths);
    if (!fresh) return nullptr;
    X509_STORE_free(store);
    store = fresh;
    built_for = paths;
  }
  X509_STORE_up_ref(store);
  return store;
}

}  // namespace tovane::net
