#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/env.h"
#include "support/standin.h"

namespace tovane::testing {

/// A test suite sharing one stand-in: started once for the suite, reset
/// before each test and trusted through SSL_CERT_FILE. The proxy variables
/// are cleared so that a developer's environment cannot route tests astray.
class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = Standin::Start().release(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->Reset();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "SSL_CERT_DIR"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.emplace_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", standin_->ca_file()));
  }

  static Standin& standin() { return *standin_; }

  static inline Standin* standin_ = nullptr;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tovane::testing
