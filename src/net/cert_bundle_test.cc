/*
 * Tests CertBundle indexing and the lazy file lookup. It generates a root, intermediate and leaf
 * chain, a twin root with the same subject but another key, and 40 unrelated CAs, then writes
 * bundles of them to a per-process temporary directory. Each bundle must verify through
 * SharedTrustStore exactly as through a store that reads the whole file, while an indexed bundle
 * adds only the asked-for certificates. Further tests cover a missing file, per-subject matching
 * in bundle order, and concurrent chain checks against one lazily filled store.
 */
#include "net/cert_bundle.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_trust.h"

namespace tovane::net {
namespace {

// Deleters that let unique_ptr free OpenSSL objects with their own free functions.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct Cert {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, X509Free> x;
};

/// A certificate for `cn` with a fresh P-256 key, signed by `issuer` (itself
/// when null), valid from an hour ago for a day.
Cert MakeCert(const std::string& cn, const Cert* issuer, bool ca, int serial) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.x.reset(X509_new());
  X509* x = c.x.get();
  // Version value 2 means X.509 v3, which the extensions below require.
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
  // With no issuer the certificate is self-signed, so its issuer name is its own subject.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x.get()) : name);
  // Key identifiers as real CAs carry them: they let the verifier tell a
  // root from its twin of the same name.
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
  // Signed with the issuer's key, or with its own key when self-signed.
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

// Writes a plain CERTIFICATE block, the only kind of block the index accepts.
std::string Pem(const Cert& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c.x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string TrustedPem(const Cert& c) {
  BIO* b = BIO_new(BIO_s_mem());
  // The _AUX writer emits a TRUSTED CERTIFICATE block with trust settings; the index refuses such
  // a block.
  PEM_write_bio_X509_AUX(b, c.x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

/// A chain root → intermediate → leaf, a root's twin (same subject, another
/// key) and a crowd of unrelated CAs, the size of a system bundle's share of
/// names around a chain's.
class CertBundleTest : public ::testing::Test {
 protected:
  static constexpr int kFillers = 40;

  // Keys and certificates are made once for the suite and shared through fx by every test.
  static void SetUpTestSuite() {
    auto* f = new Fixture;
    f->root = MakeCert("Root CA", nullptr, true, 1);
    f->intermediate = MakeCert("Intermediate CA", &f->root, true, 2);
    f->leaf = MakeCert("server.test", &f->intermediate, false, 3);
    // Same subject as the root but with a fresh key, so the intermediate's signature verifies only
    // against the real root.
    f->twin = MakeCert("Root CA", nullptr, true, 4);
    for (int i = 0; i < kFillers; ++i) {
      f->fillers.push_back(Pem(MakeCert("Filler CA " + std::to_string(i), nullptr, true, 10 + i)));
    }
    fx = f;
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }

  void SetUp() override {
    // The directory is named by process id, so separate runs of this binary don't share files;
    // "empty" serves as the store's second path.
    dir_ = std::filesystem::temp_directory_path() /
           ("tovane-cert-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "empty");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// The fillers with `inserted` placed before filler `at` (at kFillers: last).
  static std::string Fillers(int at, const std::string& inserted) {
    std::string s;
    for (int i = 0; i < kFillers; ++i) {
      if (i == at) s += inserted;
      s += fx->fillers[i];
    }
    if (at >= kFillers) s += inserted;
    return s;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  struct Fixture {
    Cert root, intermediate, leaf, twin;
    std::vector<std::string> fillers;
  };
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline Fixture* fx = nullptr;
  std::filesystem::path dir_;
};

struct Outcome {
  bool ok;
  // X509_STORE_CTX_get_error's code, compared between stores as well as printed.
  int error;
};

Outcome Verify(X509_STORE* store, X509* leaf, const std::vector<X509*>& untrusted, bool partial) {
  // The stack only borrows the certificates; sk_X509_free releases the stack, not them.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* x : untrusted) sk_X509_push(chain, x);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, chain);
  // Partial chains let a trusted certificate that isn't self-signed, such as the intermediate, end
  // the chain.
  if (partial) X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_verify_cert(ctx) == 1;
  const Outcome out{ok, X509_STORE_CTX_get_error(ctx)};
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  // Errors are cleared so that one case's failure leaves nothing queued for the next.
  ERR_clear_error();
  return out;
}

/// The store as it was built before the lazy lookup: the whole file read.
StorePtr EagerStore(const std::string& file) {
  StorePtr store(X509_STORE_new());
  X509_LOOKUP* l = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
  // Load errors are cleared and ignored; the store keeps whatever the ordinary file lookup took
  // in.
  X509_LOOKUP_load_file(l, file.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();
  return store;
}

int StoredCerts(X509_STORE* store) {
  // The object stack is read under the store's lock, the same lock the lazy lookup takes while
  // adding.
  X509_STORE_lock(store);
  const int n = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_unlock(store);
  return n;
}

// Each bundle, as the process's trust store, must trust exactly what reading
// the whole file trusted, and a bundle the index takes must cost the store
// only the certificates the chain asked for.
TEST_F(CertBundleTest, TrustsWhatTheWholeFileTrusted) {
  const std::string root = Pem(fx->root);
  const std::string inter = Pem(fx->intermediate);
  const std::string leaf = Pem(fx->leaf);
  const std::string twin = Pem(fx->twin);
  // Two malformed CERTIFICATE blocks; the cases below expect the index to refuse both and the
  // chain not to verify.
  const std::string bad_base64 =
      "-----BEGIN CERTIFICATE-----\nMAMC=AQA=\n-----END CERTIFICATE-----\n";
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    // An empty bundle still writes an empty file for the "empty file" case.
    std::string bundle;  // empty: no file at all
    bool leaf_alone;     // else the intermediate comes with the leaf
    bool partial;
    bool want_ok;
    bool want_lazy;
  } cases[] = {
      {"root first", Fillers(0, root), false, false, true, true},
      {"root in the middle", Fillers(kFillers / 2, root), false, false, true, true},
      {"root last", Fillers(kFillers, root), false, false, true, true},
      {"notes between blocks", "# a bundle\n" + Fillers(7, "root:\n" + root + "\n\n"), false, false,
       true, true},
      {"old block name",
       Fillers(3,
               [&] {
                 std::string s = root;
                 s.replace(s.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
                 s.replace(s.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
                 return s;
               }()),
       false, false, true, true},
      {"intermediate only, partial chains", Fillers(5, inter), true, true, true, true},
      {"intermediate only, whole chains", Fillers(5, inter), true, false, false, true},
      {"leaf itself, partial chains", Fillers(9, leaf), true, true, true, true},
      {"twin before the root", twin + Fillers(20, root), false, false, true, true},
      {"twin after the root", root + Fillers(20, twin), false, false, true, true},
      {"twin alone", Fillers(20, twin), false, false, false, true},
      {"no root", Fillers(0, ""), false, false, false, true},
      {"bad base64 after the root", root + Fillers(30, bad_base64), false, false, false, false},
      {"undecodable certificate", Fillers(30, bad_der) + root, false, false, false, false},
      {"trusted-certificate block", Fillers(12, TrustedPem(fx->root)), false, false, true, false},
      {"empty file", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write(std::string(c.name) + ".pem", c.bundle);
    // Index is checked on its own, apart from the store built from the same text.
    EXPECT_EQ(CertBundle::Index(c.bundle).has_value(), c.want_lazy);

    StorePtr shared(SharedTrustStore({file, (dir_ / "empty").string()}));
    ASSERT_TRUE(shared);
    StorePtr eager = EagerStore(file);
    std::vector<X509*> untrusted;
    // Unless leaf_alone is set, the intermediate arrives with the leaf, as a server would send it.
    if (!c.leaf_alone) untrusted.push_back(fx->intermediate.x.get());
    const Outcome got = Verify(shared.get(), fx->leaf.x.get(), untrusted, c.partial);
    const Outcome was = Verify(eager.get(), fx->leaf.x.get(), untrusted, c.partial);
    EXPECT_EQ(got.ok, c.want_ok) << X509_verify_cert_error_string(got.error);
    EXPECT_EQ(was.ok, c.want_ok) << X509_verify_cert_error_string(was.error);
    // Equal error codes, not only equal outcomes, show that the lazy store fails the same way as
    // the eager one.
    EXPECT_EQ(got.error, was.error) << X509_verify_cert_error_string(got.error) << " / "
                                    << X509_verify_cert_error_string(was.error);
    if (c.want_lazy) {
      // At most the root, its twin and one other certificate: a lazy store holds only the subjects
      // the chain asked for.
      EXPECT_LE(StoredCerts(shared.get()), 3);
    }
  }
}

TEST_F(CertBundleTest, MissingFileTrustsNothing) {
  const std::string missing = (dir_ / "no-such.pem").string();
  StorePtr store(X509_STORE_new());
  // The lookup refuses a file it can't read. The shared store still builds, but it trusts nothing,
  // so even a partial chain has no local issuer.
  EXPECT_FALSE(AddLazyFileLookup(store.get(), missing));
  StorePtr shared(SharedTrustStore({missing, (dir_ / "empty").string()}));
  ASSERT_TRUE(shared);
  const Outcome got = Verify(shared.get(), fx->leaf.x.get(), {fx->intermediate.x.get()}, true);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(CertBundleTest, IndexesEachBlockBySubject) {
  // 40 fillers with the twin before filler 11, then the root and the leaf, give 43 blocks in all.
  const std::string bundle = Fillers(11, Pem(fx->twin)) + Pem(fx->root) + Pem(fx->leaf);
  const auto b = CertBundle::Index(bundle);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), static_cast<size_t>(kFillers + 3));
  const auto root_name = X509_get_subject_name(fx->root.x.get());
  const auto matching = b->Matching(root_name);
  ASSERT_EQ(matching.size(), 2u);  // the twin, then the root, in bundle order
  for (size_t i = 0; i < matching.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(matching[i].data());
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(matching[i].size())));
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_cmp(x.get(), (i == 0 ? fx->twin : fx->root).x.get()), 0);
  }
  // No block has the intermediate's subject, so nothing matches.
  EXPECT_EQ(b->Matching(X509_get_subject_name(fx->intermediate.x.get())).size(), 0u);
}

// Two chains verified at once on one store decode and add their issuers
// under the lookup's lock and the store's; repeated for the race detector.
TEST_F(CertBundleTest, ConcurrentLookupsOnOneStore) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  const std::string file =
      Write("concurrent.pem", Fillers(kFillers / 2, Pem(fx->root)) + Pem(fx->intermediate));
  for (int round = 0; round < kRounds; ++round) {
    // A fresh store each round starts with nothing decoded, so every round races on the first
    // additions.
    StorePtr store(X509_STORE_new());
    ASSERT_TRUE(AddLazyFileLookup(store.get(), file));
    std::vector<std::thread> threads;
    // Plain ints rather than vector<bool>, whose packed bits would make writes from different
    // threads to separate elements collide.
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each its own copy of the chain, as each connection has its own;
        // half ask for the intermediate first, half for the root.
        std::unique_ptr<X509, X509Free> leaf(X509_dup(fx->leaf.x.get()));
        std::unique_ptr<X509, X509Free> inter(X509_dup(fx->intermediate.x.get()));
        const std::vector<X509*> untrusted =
            t % 2 ? std::vector<X509*>{} : std::vector<X509*>{inter.get()};
        ok[t] = Verify(store.get(), leaf.get(), untrusted, false).ok;
      });
    }
    for (auto& th : threads) th.join();
    // Every thread must verify in every round.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << "round " << round << " thread " << t;
  }
}

}  // namespace
}  // namespace tovane::net
