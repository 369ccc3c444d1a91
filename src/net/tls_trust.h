#pragma once

#include <openssl/types.h>

#include "net/trust_paths.h"

namespace tovane::net {

/// The store of trusted certificates for `paths`, built on first use and then
/// shared by every TLS context of the process (the REST client and the
/// WebSocket alike). The directory (`ca_dir`, else OpenSSL's default; a
/// colon-separated list as OpenSSL takes it) is searched by subject hash when
/// a chain asks for an issuer, through OpenSSL's own lookup. `ca_file`, when
/// set, is read whole besides. Without it, a directory that holds no hashed
/// certificate at all (a system that ships only a bundle) has OpenSSL's
/// default bundle file read whole instead. A missing file or directory is no
/// error, only no trust from it. Returns a new reference (X509_STORE_free),
/// or null when no store could be allocated.
X509_STORE* SharedTrustStore(const TrustPaths& paths);

}  // namespace tovane::net
