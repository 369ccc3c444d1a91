#include "net/tls_trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tovane::net {

TrustPaths TrustFromEnvironment() {
  TrustPaths t;
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) t.ca_file = f;
  if (const char* d = std::getenv(X509_get_default_cert_dir_env()); d && *d) t.ca_dir = d;
  return t;
}

namespace {

/// How OpenSSL splits a list of certificate directories on this system.
constexpr char kDirListSeparator = ':';
/// Length of the subject hash in a hashed file name ("%08lx").
constexpr std::size_t kHashDigits = 8;

/// Whether `name` is how OpenSSL's directory lookup names a certificate:
/// the subject hash in lower-case hex, a dot and a number ("9d04f354.0";
/// "9d04f354.r0" names a revocation list).
bool IsHashedCertificateName(std::string_view name) {
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  for (std::size_t i = 0; i < kHashDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (std::size_t i = kHashDigits + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

/// Whether any directory of the list `dirs` holds a hashed certificate name;
/// stops at the first one found.
bool HoldsHashedCertificates(std::string_view dirs) {
  while (true) {
    const std::size_t sep = dirs.find(kDirListSeparator);
    const std::string dir(dirs.substr(0, sep));
    if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
      bool found = false;
      while (const dirent* e = ::readdir(d)) {
        if (IsHashedCertificateName(e->d_name)) {
          found = true;
          break;
        }
      }
      ::closedir(d);
      if (found) return true;
    }
    if (sep == std::string_view::npos) return false;
    dirs.remove_prefix(sep + 1);
  }
}

/// The lookups of the trust rules above: the directory by subject hash
/// (X509_LOOKUP_hash_dir), and a file read whole (X509_LOOKUP_file) when
/// SSL_CERT_FILE names one or the directory holds no hashed certificate.
X509_STORE* BuildTrustStore(const TrustPaths& paths) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const std::string dir = paths.ca_dir.empty() ? X509_get_default_cert_dir() : paths.ca_dir;
  std::string file = paths.ca_file;
  if (file.empty() && !HoldsHashedCertificates(dir)) file = X509_get_default_cert_file();
  if (!file.empty()) {
    if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(l, file.c_str(), X509_FILETYPE_PEM);
    }
  }
  if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(l, dir.c_str(), X509_FILETYPE_PEM);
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
