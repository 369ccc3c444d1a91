#include "net/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tovane::net {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct Cert {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  CertPtr x;
};

/// A certificate for `cn` with a fresh P-256 key, signed by `issuer` (itself
/// when null), valid from an hour ago for a day.
Cert MakeCert(const std::string& cn, const Cert* issuer, bool ca, int serial) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.x.reset(X509_new());
  X509* x = c.x.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Trust Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x.get()) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->x.get() : x, x, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) add(NID_basic_constraints, "critical,CA:TRUE");
  add(NID_subject_key_identifier, "hash");
  add(NID_authority_key_identifier, "keyid:always");
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

/// The name OpenSSL's directory lookup opens first for `x`'s subject.
std::string HashedName(X509* x, const char* suffix = ".0") {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(x));
  return hash + std::string(suffix);
}

/// The first self-signed certificate of OpenSSL's default bundle file: a
/// root the system trusts, which only that file (not our test directories)
/// holds.
CertPtr SystemRoot() {
  BIO* b = BIO_new_file(X509_get_default_cert_file(), "r");
  if (!b) return nullptr;
  CertPtr found;
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    if (X509_self_signed(x, 0) == 1) {
      found.reset(x);
      break;
    }
    X509_free(x);
  }
  BIO_free(b);
  ERR_clear_error();
  return found;
}

struct Outcome {
  bool ok;
  int error;
};

/// `leaf` verified against `store` as the WebSocket client does (whole
/// chains), with `untrusted` as the chain the server sent.
Outcome Verify(X509_STORE* store, X509* leaf, X509* untrusted, unsigned long flags = 0) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (untrusted) sk_X509_push(chain, untrusted);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, chain);
  X509_STORE_CTX_set_flags(ctx, flags);
  const bool ok = X509_verify_cert(ctx) == 1;
  const Outcome out{ok, X509_STORE_CTX_get_error(ctx)};
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  ERR_clear_error();
  return out;
}

/// A chain root → intermediate → leaf, another CA that signed nothing of it,
/// and a root of the system's bundle.
class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* f = new Fixture;
    f->root = MakeCert("Root CA", nullptr, true, 1);
    f->intermediate = MakeCert("Intermediate CA", &f->root, true, 2);
    f->leaf = MakeCert("server.test", &f->intermediate, false, 3);
    f->other = MakeCert("Other CA", nullptr, true, 4);
    f->system_root = SystemRoot();
    fx = f;
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fx->system_root) << "no self-signed certificate in " << X509_get_default_cert_file()
                                 << " (ca-certificates)";
    // A directory no earlier store of this process was built for: the shared
    // store is kept per paths, and these files are new each time.
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("tovane-trust-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// A directory `name` holding `files` (name, contents), under `dir_` or
  /// `sub` of it.
  std::string Dir(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& sub = "") {
    const fs::path d = dir_ / sub / name;
    fs::create_directories(d);
    for (const auto& [file, text] : files) std::ofstream(d / file, std::ios::binary) << text;
    return d.string();
  }
  std::string File(const std::string& name, const std::string& text, const std::string& sub) {
    const fs::path p = dir_ / sub / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  struct Fixture {
    Cert root, intermediate, leaf, other;
    CertPtr system_root;
  };
  static inline Fixture* fx = nullptr;
  fs::path dir_;
};

// Where the store finds a CA, for each kind of SSL_CERT_FILE and directory:
// the test chain must verify exactly when its root is in a place the rules
// read, and the system bundle's root exactly when that bundle is read.
TEST_F(TrustStoreTest, TrustComesFromTheFileAndDirectoryTheRulesName) {
  X509* root = fx->root.x.get();
  X509* other = fx->other.x.get();
  enum class FileKind { kUnset, kWithRoot, kWithoutRoot, kMissing };
  enum class DirKind {
    kHashedWithRoot,  // the root and another CA under their subject hashes
    kHashedOther,     // another CA alone under its subject hash
    kListRootSecond,  // an empty directory, then the first kind, as a list
    kPlainNames,      // the root and another CA under names of their own
    kRevocationName,  // only a revocation list's hashed name
    kEmpty,
    kMissing,
  };
  const struct {
    const char* name;
    FileKind file;
    DirKind dir;
    bool chain_ok;
    bool system_root_ok;
  } cases[] = {
      {"no file: the root by its hash", FileKind::kUnset, DirKind::kHashedWithRoot, true, false},
      {"no file: a list, the root in its second", FileKind::kUnset, DirKind::kListRootSecond, true,
       false},
      {"no file: hashed, without the root", FileKind::kUnset, DirKind::kHashedOther, false, false},
      {"no file: nothing hashed, the default bundle", FileKind::kUnset, DirKind::kPlainNames, false,
       true},
      {"no file: a revocation list is no certificate", FileKind::kUnset, DirKind::kRevocationName,
       false, true},
      {"no file: empty directory", FileKind::kUnset, DirKind::kEmpty, false, true},
      {"no file: missing directory", FileKind::kUnset, DirKind::kMissing, false, true},
      {"file with the root", FileKind::kWithRoot, DirKind::kHashedOther, true, false},
      {"file without, directory with the root", FileKind::kWithoutRoot, DirKind::kHashedWithRoot,
       true, false},
      {"file without, directory without the root", FileKind::kWithoutRoot, DirKind::kHashedOther,
       false, false},
      {"file with the root, empty directory: no default bundle", FileKind::kWithRoot,
       DirKind::kEmpty, true, false},
      {"missing file, nothing hashed", FileKind::kMissing, DirKind::kPlainNames, false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Paths of its own for each row, so that each builds its store.
    const std::string sub = "row" + std::to_string(++row);
    std::string file;
    switch (c.file) {
      case FileKind::kUnset:
        break;
      case FileKind::kWithRoot:
        file = File("bundle.pem", Pem(other) + Pem(root), sub);
        break;
      case FileKind::kWithoutRoot:
        file = File("bundle.pem", Pem(other), sub);
        break;
      case FileKind::kMissing:
        file = (dir_ / sub / "no-such.pem").string();
        break;
    }
    std::string dir;
    switch (c.dir) {
      case DirKind::kHashedWithRoot:
        dir = Dir("certs", {{HashedName(root), Pem(root)}, {HashedName(other), Pem(other)}}, sub);
        break;
      case DirKind::kHashedOther:
        dir = Dir("certs", {{HashedName(other), Pem(other)}}, sub);
        break;
      case DirKind::kListRootSecond:
        dir = Dir("empty", {}, sub) + ":" + Dir("certs", {{HashedName(root), Pem(root)}}, sub);
        break;
      case DirKind::kPlainNames:
        dir = Dir("certs", {{"root.pem", Pem(root)}, {"other.crt", Pem(other)}}, sub);
        break;
      case DirKind::kRevocationName:
        dir = Dir("certs", {{HashedName(root, ".r0"), Pem(root)}}, sub);
        break;
      case DirKind::kEmpty:
        dir = Dir("certs", {}, sub);
        break;
      case DirKind::kMissing:
        dir = (dir_ / sub / "no-such-dir").string();
        break;
    }
    StorePtr store(SharedTrustStore({file, dir}));
    ASSERT_TRUE(store);
    const Outcome chain = Verify(store.get(), fx->leaf.x.get(), fx->intermediate.x.get());
    EXPECT_EQ(chain.ok, c.chain_ok) << X509_verify_cert_error_string(chain.error);
    EXPECT_EQ(chain.error, c.chain_ok ? X509_V_OK : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // A self-signed certificate verifies only as a trust anchor of the store;
    // its dates are not what this asks.
    const Outcome system =
        Verify(store.get(), fx->system_root.get(), nullptr, X509_V_FLAG_NO_CHECK_TIME);
    EXPECT_EQ(system.ok, c.system_root_ok) << X509_verify_cert_error_string(system.error);
    EXPECT_EQ(system.error, c.system_root_ok ? X509_V_OK : X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  }
}

// Both clients get the one store of their paths; other paths build another,
// and a store handed out earlier stays whole for its holder.
TEST_F(TrustStoreTest, OneStorePerTrustPaths) {
  const std::string with_root = Dir("a", {{HashedName(fx->root.x.get()), Pem(fx->root.x.get())}});
  const std::string without = Dir("b", {{HashedName(fx->other.x.get()), Pem(fx->other.x.get())}});
  StorePtr first(SharedTrustStore({"", with_root}));
  StorePtr again(SharedTrustStore({"", with_root}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), again.get());
  StorePtr other(SharedTrustStore({"", without}));
  ASSERT_TRUE(other);
  EXPECT_NE(other.get(), first.get());
  EXPECT_TRUE(Verify(first.get(), fx->leaf.x.get(), fx->intermediate.x.get()).ok);
  EXPECT_FALSE(Verify(other.get(), fx->leaf.x.get(), fx->intermediate.x.get()).ok);
}

}  // namespace
}  // namespace tovane::net
