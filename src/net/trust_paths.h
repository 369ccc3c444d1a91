#pragma once

#include <string>

namespace tovane::net {

/// Where trusted CA certificates come from. Empty fields mean the library's
/// built-in default (the system store). SSL_CERT_FILE and SSL_CERT_DIR
/// override the file and the directory, as OpenSSL itself reads them. Each
/// REST call and each WebSocket dial reads them once and hands them down to
/// the TLS handshakes it makes.
struct TrustPaths {
  std::string ca_file;
  std::string ca_dir;
  bool operator==(const TrustPaths&) const = default;
};

/// SSL_CERT_FILE and SSL_CERT_DIR as the environment has them now.
TrustPaths TrustFromEnvironment();

}  // namespace tovane::net
