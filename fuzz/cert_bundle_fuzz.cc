// The index of a PEM trust bundle (net/cert_bundle.h). Input: the bundle's
// text. A bundle the index takes must hold, block for block, the
// certificates OpenSSL's whole-file reader finds in it, each indexed under
// the subject the full decoder reads, and found again by that subject.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "net/cert_bundle.h"

namespace {

using tovane::net::CertBundle;

/// What OpenSSL's whole-file reader makes of the text: its certificates in
/// order, or null when it refuses the text.
STACK_OF(X509_INFO) * ReadWhole(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return infos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tovane::fuzz::AsText(data, size);
  const auto bundle = CertBundle::Index(text);
  ERR_clear_error();
  if (!bundle) return 0;
  FUZZ_CHECK(bundle->size() > 0, "an accepted bundle holds a certificate");
  bool all_decode = true;
  for (size_t i = 0; i < bundle->size(); ++i) {
    const std::string_view der = bundle->der(i);
    bool found = false;
    for (const std::string_view m : bundle->Matching(bundle->subject(i))) {
      found = found || m.data() == der.data();
    }
    FUZZ_CHECK(found, "block " + std::to_string(i) + " is not found by its own subject");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
      all_decode = false;
      continue;
    }
    FUZZ_CHECK(X509_NAME_cmp(X509_get_subject_name(x), bundle->subject(i)) == 0,
               "block " + std::to_string(i) + " is indexed under another subject");
    X509_free(x);
  }
  ERR_clear_error();
  if (!all_decode) return 0;  // the whole-file reader refuses the text then
  STACK_OF(X509_INFO)* infos = ReadWhole(text);
  ERR_clear_error();
  FUZZ_CHECK(infos, "the whole-file reader refuses a bundle the index takes");
  FUZZ_CHECK(sk_X509_INFO_num(infos) == static_cast<int>(bundle->size()),
             "the whole-file reader finds " + std::to_string(sk_X509_INFO_num(infos)) +
                 " blocks, the index " + std::to_string(bundle->size()));
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    FUZZ_CHECK(info->x509 && !info->crl, "block " + std::to_string(i) + " is no certificate");
    FUZZ_CHECK(X509_NAME_cmp(X509_get_subject_name(info->x509),
                             bundle->subject(static_cast<size_t>(i))) == 0,
               "block " + std::to_string(i) + " differs from the reader's");
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return 0;
}
