#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovane::net {

/// A PEM bundle of CA certificates split into its blocks, each indexed by its
/// subject name without decoding the certificate. Decoding a certificate
/// (public key, extensions) costs far more than finding its subject, and a
/// chain needs one or two of a system bundle's ~145.
class CertBundle {
 public:
  /// The bundle's certificates, or nullopt when the text holds anything this
  /// index does not handle the way OpenSSL's whole-file read would: a PEM
  /// error, a block other than CERTIFICATE (trusted certificates with their
  /// settings, CRLs, keys), a block with headers, or a certificate whose
  /// outer structure cannot be walked to its subject. The caller then reads
  /// the file the ordinary way.
  static std::optional<CertBundle> Index(std::string_view pem);

  CertBundle(CertBundle&&) noexcept;
  CertBundle& operator=(CertBundle&&) noexcept;
  ~CertBundle();

  size_t size() const { return blocks_.size(); }
  /// The DER of the certificates whose subject equals `name` (as OpenSSL
  /// compares names: canonical form), in bundle order.
  std::vector<std::string_view> Matching(const X509_NAME* name) const;
  /// Each block's DER and its indexed subject, for checks.
  std::string_view der(size_t i) const { return blocks_[i].der; }
  const X509_NAME* subject(size_t i) const { return blocks_[i].subject.get(); }

 private:
  struct NameFree {
    void operator()(X509_NAME* n) const;
  };
  struct Block {
    std::string der;
    std::unique_ptr<X509_NAME, NameFree> subject;
  };
  CertBundle() = default;
  std::vector<Block> blocks_;
};

/// Adds to `store` a lookup over the certificates of the PEM file `path`
/// that decodes and adds to the store, when a chain asks for a subject, only
/// the certificates with that subject. Returns false, having added nothing,
/// when the file cannot be read or CertBundle::Index refuses it.
bool AddLazyFileLookup(X509_STORE* store, const std::string& path);

}  // namespace tovane::net
