#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "support/env.h"
#include "support/standin.h"

namespace tovane::testing {
namespace {

TEST(StandinFixture, StartsWithConfigAndRoundTripsConfigureAndLog) {
  auto standin = Standin::Start({{"organization", "org-start"}});
  ASSERT_NE(standin, nullptr);
  EXPECT_TRUE(std::filesystem::exists(standin->ca_file()));
  EXPECT_TRUE(std::filesystem::exists(standin->other_ca_file()));
  EXPECT_NE(standin->api_port(), standin->ws_port());
  EXPECT_EQ(standin->api_url(), "https://127.0.0.1:" + std::to_string(standin->api_port()));

  standin->Configure({{"page_size", 7}, {"ws", {{"scenario", "sink"}}}});
  auto log = standin->Log();
  ASSERT_TRUE(log.contains("rest") && log.contains("ws")) << boost::json::serialize(log);
  EXPECT_TRUE(log.at("rest").as_array().empty());
  EXPECT_TRUE(log.at("ws").as_array().empty());
  // With no WebSocket traffic the wait ends at once.
  EXPECT_TRUE(standin->WaitForWsClosed(0).contains("ws"));
}

TEST(StandinFixture, RejectsAnUnknownConfigurationKey) {
  auto standin = Standin::Start();
  ASSERT_NE(standin, nullptr);
  EXPECT_NONFATAL_FAILURE(standin->Configure({{"no_such_key", 1}}), "no_such_key");
  standin->Reset();  // still usable afterwards
}

TEST(StandinFixture, StopsAndRemovesItsStateDirectory) {
  std::string dir;
  {
    auto standin = Standin::Start();
    ASSERT_NE(standin, nullptr);
    dir = standin->state_dir();
    EXPECT_TRUE(std::filesystem::exists(dir + "/ports.json"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ScopedEnv, SetsAndRestores) {
  ::setenv("TOVANE_SCOPED_ENV_PROBE", "before", 1);
  {
    ScopedEnv unset("TOVANE_SCOPED_ENV_PROBE", std::nullopt);
    EXPECT_EQ(std::getenv("TOVANE_SCOPED_ENV_PROBE"), nullptr);
    ScopedEnv set("TOVANE_SCOPED_ENV_PROBE", "inner");
    EXPECT_STREQ(std::getenv("TOVANE_SCOPED_ENV_PROBE"), "inner");
  }
  EXPECT_STREQ(std::getenv("TOVANE_SCOPED_ENV_PROBE"), "before");
  ::unsetenv("TOVANE_SCOPED_ENV_PROBE");
}

}  // namespace
}  // namespace tovane::testing
