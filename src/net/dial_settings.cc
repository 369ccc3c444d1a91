#include "net/dial_settings.h"

namespace tovane::net {
namespace {
DialSettings& Settings() {
  static DialSettings settings;
  return settings;
}
}  // namespace

const DialSettings& CurrentDialSettings() { return Settings(); }

ScopedDialSettingsForTesting::ScopedDialSettingsForTesting(const DialSettings& settings)
    : override_(Settings(), settings) {}

}  // namespace tovane::net
