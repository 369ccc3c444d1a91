#pragma once

#include <string>

namespace tovane::net {

/// Where trusted CA certificates come from. Empty fields mean the library's
/// built-in default (the system store). SSL_CERT_FILE and SSL_CERT_DIR
/// override the file and the directory, as OpenSSL itself reads them. The
/// REST client passes them to libcurl, which does not read them on its own;
/// the WebSocket dial leaves them to OpenSSL's default verify paths.
struct TrustPaths {
  std::string ca_file;
  std::string ca_dir;
};

TrustPaths TrustFromEnvironment();

}  // namespace tovane::net
