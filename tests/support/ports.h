#pragma once

#include <string>

namespace tovane::testing {

/// A loopback port that was free a moment ago.
int FreePort();

/// Whether something accepts TCP connections on the loopback `port`.
bool Accepts(int port);
/// The same on `host`, an address literal ("::1").
bool Accepts(const std::string& host, int port);

}  // namespace tovane::testing
