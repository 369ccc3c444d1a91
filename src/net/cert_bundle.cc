#include "net/cert_bundle.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <limits>
#include <mutex>

namespace tovane::net {

namespace {

constexpr int kSequenceTag = 16;
constexpr int kIntegerTag = 2;
constexpr int kBitStringTag = 3;

/// One DER element at `*p` (before `end`): its tag and class, and `*p`
/// advanced past its header; `*len` is its content length. False for an
/// error, an indefinite length or content running past `end`.
bool Element(const unsigned char** p, const unsigned char* end, int want_tag, int want_class,
             bool constructed, long* len) {
  int tag = 0;
  int cls = 0;
  const int r = ASN1_get_object(p, len, &tag, &cls, end - *p);
  if ((r & 0x80) != 0 || (r & 1) != 0) return false;
  if (tag != want_tag || cls != want_class) return false;
  if (((r & V_ASN1_CONSTRUCTED) != 0) != constructed) return false;
  return *len <= end - *p;
}

/// Skips one element of the given kind.
bool Skip(const unsigned char** p, const unsigned char* end, int tag, int cls, bool constructed) {
  long len = 0;
  if (!Element(p, end, tag, cls, constructed, &len)) return false;
  *p += len;
  return true;
}

/// The subject of the certificate `der`, found by walking the certificate's
/// outer structure (Certificate, TBSCertificate up to its subject) and
/// decoding that name alone; null when the walk fails.
X509_NAME* SubjectOf(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  long len = 0;
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature },
  // exactly the whole block.
  if (!Element(&p, end, kSequenceTag, V_ASN1_UNIVERSAL, true, &len) || p + len != end) {
    return nullptr;
  }
  const unsigned char* tbs = p;
  if (!Element(&tbs, end, kSequenceTag, V_ASN1_UNIVERSAL, true, &len)) return nullptr;
  const unsigned char* const tbs_end = tbs + len;
  const unsigned char* rest = tbs_end;
  if (!Skip(&rest, end, kSequenceTag, V_ASN1_UNIVERSAL, true) ||
      !Skip(&rest, end, kBitStringTag, V_ASN1_UNIVERSAL, false) || rest != end) {
    return nullptr;
  }
  // version [0] EXPLICIT (optional), serialNumber, signature, issuer,
  // validity, then the subject.
  const unsigned char* q = tbs;
  if (q < tbs_end && *q == (V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED)) {
    if (!Skip(&q, tbs_end, 0, V_ASN1_CONTEXT_SPECIFIC, true)) return nullptr;
  }
  if (!Skip(&q, tbs_end, kIntegerTag, V_ASN1_UNIVERSAL, false) ||
      !Skip(&q, tbs_end, kSequenceTag, V_ASN1_UNIVERSAL, true) ||
      !Skip(&q, tbs_end, kSequenceTag, V_ASN1_UNIVERSAL, true) ||
      !Skip(&q, tbs_end, kSequenceTag, V_ASN1_UNIVERSAL, true)) {
    return nullptr;
  }
  const unsigned char* subject = q;
  if (!Skip(&q, tbs_end, kSequenceTag, V_ASN1_UNIVERSAL, true)) return nullptr;
  const unsigned char* s = subject;
  X509_NAME* name = d2i_X509_NAME(nullptr, &s, q - subject);
  if (name && s != q) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

struct PemFree {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  ~PemFree() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

/// The bundle of one file, behind the lookup, and which of its blocks have
/// been offered to the store already.
struct LazyFile {
  explicit LazyFile(CertBundle b) : bundle(std::move(b)), added(bundle.size(), false) {}
  std::mutex mu;
  CertBundle bundle;
  std::vector<bool> added;
};

/// Decodes the blocks whose subject is `name` into the store, the way
/// OpenSSL's hashed-directory lookup adds every file of a name's hash: the
/// verifier then picks among all certificates of that subject (a renewed
/// root, a name reused with another key). Returns, borrowed as the lookup
/// interface wants it (the caller takes its own reference), the store's
/// first certificate of that subject.
int GetBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* lf = static_cast<LazyFile*>(X509_LOOKUP_get_method_data(lu));
  X509_STORE* store = X509_LOOKUP_get_store(lu);
  if (!lf || !store) return 0;
  {
    std::lock_guard lock(lf->mu);
    bool any = false;
    for (size_t i = 0; i < lf->bundle.size(); ++i) {
      if (X509_NAME_cmp(lf->bundle.subject(i), name) != 0) continue;
      if (!lf->added[i]) {
        lf->added[i] = true;
        const std::string_view der = lf->bundle.der(i);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
          // The certificate's cached extensions (key identifiers, CA flag)
          // filled now, before other threads can find it in the store:
          // OpenSSL 3.0 fills them on first use without holding the
          // certificate's lock, a race when two chains are verified at once.
          X509_check_purpose(x, -1, 0);
          X509_STORE_add_cert(store, x);  // a duplicate is no error here
          X509_free(x);
        }
      }
      any = true;
    }
    ERR_clear_error();
    if (!any) return 0;
  }
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* obj =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* x = obj ? X509_OBJECT_get0_X509(obj) : nullptr;
  X509_STORE_unlock(store);
  if (!x) return 0;  // none of them decoded
  // Objects stay in a store until it is freed, so the borrowed pointer holds.
  if (!X509_OBJECT_set1_X509(ret, x)) return 0;
  X509_free(x);
  return 1;
}

void FreeLazyFile(X509_LOOKUP* lu) {
  delete static_cast<LazyFile*>(X509_LOOKUP_get_method_data(lu));
}

X509_LOOKUP_METHOD* LazyFileMethod() {
  // One method for the process; lookups refer to it until their store goes.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tovane lazy PEM file");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, &GetBySubject);
      X509_LOOKUP_meth_set_free(m, &FreeLazyFile);
    }
    return m;
  }();
  return method;
}

bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

void CertBundle::NameFree::operator()(X509_NAME* n) const { X509_NAME_free(n); }

CertBundle::CertBundle(CertBundle&&) noexcept = default;
CertBundle& CertBundle::operator=(CertBundle&&) noexcept = default;
CertBundle::~CertBundle() = default;

std::optional<CertBundle> CertBundle::Index(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  ERR_clear_error();  // the end of the text is told by the error it leaves
  CertBundle b;
  bool ok = true;
  // The same block reader as OpenSSL's whole-file read, so that the same
  // text yields the same blocks and the same errors.
  for (;;) {
    PemFree block;
    long len = 0;
    if (PEM_read_bio(bio, &block.name, &block.header, &block.data, &len) == 0) {
      ok = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      break;
    }
    const std::string_view name = block.name;
    if ((name != PEM_STRING_X509 && name != PEM_STRING_X509_OLD) || *block.header != '\0') {
      ok = false;
      break;
    }
    Block entry;
    entry.der.assign(reinterpret_cast<const char*>(block.data), static_cast<size_t>(len));
    entry.subject.reset(SubjectOf(entry.der));
    if (!entry.subject) {
      ok = false;
      break;
    }
    b.blocks_.push_back(std::move(entry));
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!ok || b.blocks_.empty()) return std::nullopt;
  return b;
}

std::vector<std::string_view> CertBundle::Matching(const X509_NAME* name) const {
  std::vector<std::string_view> out;
  for (const Block& b : blocks_) {
    if (X509_NAME_cmp(b.subject.get(), name) == 0) out.push_back(b.der);
  }
  return out;
}

bool AddLazyFileLookup(X509_STORE* store, const std::string& path) {
  X509_LOOKUP_METHOD* method = LazyFileMethod();
  if (!method) return false;
  std::string pem;
  if (!ReadFile(path, &pem)) return false;
  std::optional<CertBundle> bundle = CertBundle::Index(pem);
  if (!bundle) return false;
  auto* lf = new LazyFile(std::move(*bundle));
  X509_LOOKUP* lu = X509_STORE_add_lookup(store, method);
  if (!lu) {
    delete lf;
    return false;
  }
  X509_LOOKUP_set_method_data(lu, lf);
  return true;
}

}  // namespace tovane::net
