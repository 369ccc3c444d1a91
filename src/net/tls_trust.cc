#include "net/tls_trust.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace tovane::net {

TrustPaths TrustFromEnvironment() {
  TrustPaths t;
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) t.ca_file = f;
  if (const char* d = std::getenv(X509_get_default_cert_dir_env()); d && *d) t.ca_dir = d;
  return t;
}

}  // namespace tovane::net
