#pragma once

namespace tovane::testing {

/// A loopback port that was free a moment ago.
int FreePort();

/// Whether something accepts TCP connections on the loopback `port`.
bool Accepts(int port);

}  // namespace tovane::testing
