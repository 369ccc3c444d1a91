#include "cli/entry.h"

namespace tovane::cli {

int Main(int, char**) { return 0; }

}  // namespace tovane::cli
