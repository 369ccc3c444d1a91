#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "support/standin.h"
#include "support/standin_suite.h"

namespace tovane::testing {

/// The scripted peers of tests/peers/scripted_http.py, one loopback port per
/// scenario, each answering every request the same way (rightly, wrongly, or
/// without end), with the stand-in's certificate for those over TLS.
class ScriptedPeers {
 public:
  /// Starts them; null (with a test failure) when they do not come up.
  static std::unique_ptr<ScriptedPeers> Start(const Standin& standin);
  ~ScriptedPeers();
  ScriptedPeers(const ScriptedPeers&) = delete;
  ScriptedPeers& operator=(const ScriptedPeers&) = delete;

  /// The scheme, host and port of a scenario's peer ("https" for HTTP/2 and
  /// for HTTP/1.1 over TLS, else "http").
  std::string base(const std::string& scenario) const;
  /// A URL on a scenario's peer.
  std::string url(const std::string& scenario) const { return base(scenario) + "/x"; }
  /// How often `event` ("connection", "request", "closed") happened for `scenario`.
  int Count(const std::string& scenario, const std::string& event) const;
  /// Waits until `event` happened `n` times for `scenario`; false on timeout.
  bool WaitFor(const std::string& scenario, const std::string& event, int n) const;

 private:
  ScriptedPeers() = default;
  std::string dir_;
  pid_t pid_ = -1;
  std::map<std::string, int> ports_;
};

/// A test suite with the scripted peers beside the stand-in (whose
/// certificate they present), both started once for the suite.
class ScriptedPeersSuite : public StandinSuite {
 protected:
  static void SetUpTestSuite() {
    StandinSuite::SetUpTestSuite();
    if (standin_) peers_ = ScriptedPeers::Start(*standin_).release();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    StandinSuite::TearDownTestSuite();
  }
  void SetUp() override {
    StandinSuite::SetUp();
    ASSERT_NE(peers_, nullptr);
  }

  static inline ScriptedPeers* peers_ = nullptr;
};

}  // namespace tovane::testing
