// Trust store benchmark: what the process's shared trust store costs a fresh
// process, as a connection pays it. `prepare` writes a fixture once: a copy
// of the system's hashed certificate directory with a generated test root
// added under its subject hash, a chain (leaf, intermediate) under that root,
// the system bundle with the test root appended, and the subject of one
// system root. Each `run` is then one fresh process that builds the store
// through net::SharedTrustStore, as both clients do, and reports the CPU time
// of each step:
//   build    SharedTrustStore for the paths;
//   lookup   X509_STORE_CTX_get_by_subject of the system root;
//   verify   X509_verify_cert of the test chain (the first client);
//   again    the same chain verified once more (the second client).
// A run whose lookup finds nothing or whose chain does not verify fails
// (status 1), so that a figure is never the cost of not finding the root.
//
//   trust_bench prepare DIR
//   trust_bench run DIR [--bundle|--memory]
//       no SSL_CERT_FILE (the directory only); --bundle: SSL_CERT_FILE =
//       DIR/bundle.pem; --memory: the floor, a store holding the two roots
//       already decoded (no file read), which any way of finding them pays
//
// Whole-process figures come from timing `run` from outside, old and new
// program in pairs.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "net/tls_trust.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemDir = "/etc/ssl/certs";
constexpr int kValidSeconds = 10 * 365 * 24 * 3600;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "trust_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) Die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  if (!(out << data)) Die("cannot write " + p.string());
}

struct Issued {
  KeyPtr key;
  CertPtr cert;
};

/// A certificate for `cn` with a new P-256 key, signed by `issuer` (itself
/// when null), with the key identifiers real CAs carry.
Issued Issue(const std::string& cn, const Issued* issuer, bool ca, int serial) {
  Issued c{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), kValidSeconds);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Trust Bench"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_subject_key_identifier, "hash");
  add(NID_authority_key_identifier, "keyid:always");
  if (X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256()) <= 0) {
    Die("cannot sign " + cn);
  }
  return c;
}

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

CertPtr ReadPem(const std::string& text, std::size_t* offset) {
  BIO* b = BIO_new_mem_buf(text.data() + *offset, static_cast<int>(text.size() - *offset));
  CertPtr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  *offset = text.size() - static_cast<std::size_t>(BIO_pending(b));
  BIO_free(b);
  return x;
}

int Prepare(const fs::path& dir) {
  const fs::path certs = dir / "certs";
  fs::remove_all(dir);
  fs::create_directories(certs);
  const std::regex hashed("[0-9a-f]{8}\\.[0-9]+");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kSystemDir)) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, hashed)) names.push_back(name);
  }
  if (names.empty()) Die(std::string("no hashed certificates in ") + kSystemDir);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) WriteFile(certs / n, ReadFile(fs::path(kSystemDir) / n));

  // One system root to look up: the middle one of the directory's names.
  std::size_t at = 0;
  const std::string middle = ReadFile(certs / names[names.size() / 2]);
  CertPtr system_root = ReadPem(middle, &at);
  if (!system_root) Die("cannot read " + names[names.size() / 2]);
  unsigned char* der = nullptr;
  const int der_len = i2d_X509_NAME(X509_get_subject_name(system_root.get()), &der);
  WriteFile(dir / "system-root.der", std::string(reinterpret_cast<char*>(der), der_len));
  OPENSSL_free(der);

  const Issued root = Issue("Trust Bench Root", nullptr, true, 1);
  const Issued inter = Issue("Trust Bench Intermediate", &root, true, 2);
  const Issued leaf = Issue("server.test", &inter, false, 3);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(root.cert.get()));
  int slot = 0;
  while (fs::exists(certs / (std::string(hash) + "." + std::to_string(slot)))) ++slot;
  WriteFile(certs / (std::string(hash) + "." + std::to_string(slot)), Pem(root.cert.get()));
  WriteFile(dir / "chain.pem", Pem(leaf.cert.get()) + Pem(inter.cert.get()));
  WriteFile(dir / "roots.pem", Pem(root.cert.get()) + Pem(system_root.get()));
  WriteFile(dir / "bundle.pem", ReadFile(X509_get_default_cert_file()) + Pem(root.cert.get()));
  std::printf("%zu system certificates, test root %s.%d, system root %s\n", names.size(), hash,
              slot, names[names.size() / 2].c_str());
  return 0;
}

double CpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool VerifyChain(X509_STORE* store, X509* leaf, X509* inter) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  const bool ok = X509_verify_cert(ctx) == 1;
  if (!ok) {
    std::fprintf(stderr, "trust_bench: verify: %s\n",
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return ok;
}

enum class Mode { kDirectory, kBundle, kMemory };

/// A store holding `roots` and nothing else, as a lower bound.
X509_STORE* MemoryStore(const std::vector<CertPtr>& roots) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& r : roots) X509_STORE_add_cert(store, r.get());
  return store;
}

int Run(const fs::path& dir, Mode mode) {
  // Inputs first, outside the figures.
  const std::string chain = ReadFile(dir / "chain.pem");
  std::size_t at = 0;
  CertPtr leaf = ReadPem(chain, &at);
  CertPtr inter = ReadPem(chain, &at);
  if (!leaf || !inter) Die("cannot read the chain");
  const std::string der = ReadFile(dir / "system-root.der");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (!name) Die("cannot read the system root's subject");
  std::vector<CertPtr> roots;
  if (mode == Mode::kMemory) {
    const std::string text = ReadFile(dir / "roots.pem");
    at = 0;
    while (CertPtr r = ReadPem(text, &at)) roots.push_back(std::move(r));
    ERR_clear_error();
    if (roots.size() != 2) Die("cannot read the roots");
  }
  const tovane::net::TrustPaths paths{mode == Mode::kBundle ? (dir / "bundle.pem").string() : "",
                                      (dir / "certs").string()};

  const double t0 = CpuMicros();
  X509_STORE* store =
      mode == Mode::kMemory ? MemoryStore(roots) : tovane::net::SharedTrustStore(paths);
  if (!store) Die("no store");
  const double t1 = CpuMicros();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
  X509_OBJECT* obj = X509_OBJECT_new();
  const bool found = X509_STORE_CTX_get_by_subject(ctx, X509_LU_X509, name, obj) == 1;
  X509_OBJECT_free(obj);
  X509_STORE_CTX_free(ctx);
  const double t2 = CpuMicros();
  const bool first = VerifyChain(store, leaf.get(), inter.get());
  const double t3 = CpuMicros();
  const bool second = VerifyChain(store, leaf.get(), inter.get());
  const double t4 = CpuMicros();

  X509_NAME_free(name);
  X509_STORE_free(store);
  if (!found) Die("the system root was not found by its subject");
  if (!first || !second) Die("the test chain did not verify");
  std::printf("build %.0f us, lookup %.0f us, verify %.0f us, again %.0f us, total %.0f us\n",
              t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "prepare") return Prepare(args[1]);
  if (args.size() == 2 && args[0] == "run") return Run(args[1], Mode::kDirectory);
  if (args.size() == 3 && args[0] == "run" && args[2] == "--bundle") {
    return Run(args[1], Mode::kBundle);
  }
  if (args.size() == 3 && args[0] == "run" && args[2] == "--memory") {
    return Run(args[1], Mode::kMemory);
  }
  std::fprintf(stderr, "usage: trust_bench prepare DIR | trust_bench run DIR [--bundle|--memory]\n");
  return 2;
}
