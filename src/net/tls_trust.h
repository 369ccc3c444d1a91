#pragma once

#include <openssl/types.h>

#include <string>

namespace tovane::net {

/// Where trusted CA certificates come from. Empty fields mean the library's
/// built-in default (the system store). SSL_CERT_FILE and SSL_CERT_DIR
/// override the file and the directory, as OpenSSL itself reads them. Both
/// clients take their trust from SharedTrustStore(paths).
struct TrustPaths {
  std::string ca_file;
  std::string ca_dir;
  bool operator==(const TrustPaths&) const = default;
};

TrustPaths TrustFromEnvironment();

/// The store of trusted certificates for `paths` (empty fields: OpenSSL's
/// default file and directory), read on first use and then shared by every
/// TLS context of the process: reading a system bundle costs tens of
/// milliseconds of CPU, and the REST client and the WebSocket would each read
/// it. The directory is looked up lazily, by subject hash, as OpenSSL's
/// default paths do, and so is the file: its certificates are decoded when a
/// chain asks for their subject (net/cert_bundle.h). Returns a new reference
/// (X509_STORE_free), or null when no store could be allocated.
X509_STORE* SharedTrustStore(const TrustPaths& paths);

}  // namespace tovane::net
