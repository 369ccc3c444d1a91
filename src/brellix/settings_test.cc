/*
 * Checks that credentials and the endpoint come from the environment untrimmed, and that empty
 * values count as unset.
 */
#include "brellix/settings.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "support/env.h"

namespace tovane::brellix {
namespace {

using tovane::testing::ScopedEnv;

TEST(ReadCredentials, NeedsAKeyAndTakesValuesAsTheyAre) {
  {
    // ScopedEnv with nullopt unsets the variable for the block, so the key is missing while an
    // organization is set.
    ScopedEnv key("TOVANE_API_KEY", std::nullopt);
    ScopedEnv org("TOVANE_ORGANIZATION_ID", "org-1");
    auto c = ReadCredentials();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "TOVANE_API_KEY environment variable is not set");
  }
  {
    ScopedEnv key("TOVANE_API_KEY", "");
    EXPECT_FALSE(ReadCredentials().ok());
  }
  // Surrounding spaces are kept, so the key reads back exactly as set.
  ScopedEnv key("TOVANE_API_KEY", "  k ");
  {
    ScopedEnv org("TOVANE_ORGANIZATION_ID", std::nullopt);
    auto c = ReadCredentials();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->apiKey, "  k ");
    EXPECT_EQ(c->organizationID, "");
  }
  ScopedEnv org("TOVANE_ORGANIZATION_ID", " Org-1");
  auto c = ReadCredentials();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->organizationID, " Org-1");
}

TEST(ResolveEndpoint, FallsBackToTheBuiltInBaseURL) {
  {
    ScopedEnv endpoint("TOVANE_REMOTE_ENDPOINT", std::nullopt);
    EXPECT_EQ(ResolveEndpoint(), std::string(build::kApiBaseURL));
  }
  {
    // An empty endpoint falls back like an unset one, because Getenv returns empty for both.
    ScopedEnv endpoint("TOVANE_REMOTE_ENDPOINT", "");
    EXPECT_EQ(ResolveEndpoint(), std::string(build::kApiBaseURL));
  }
  ScopedEnv endpoint("TOVANE_REMOTE_ENDPOINT", "https://api.example.test/");
  EXPECT_EQ(ResolveEndpoint(), "https://api.example.test/");
}

}  // namespace
}  // namespace tovane::brellix
