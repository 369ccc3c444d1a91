#include <cstdlib>

#include "cli/entry.h"

// _Exit: the process ends now, without waiting for a task still blocked
// reading standard input. Main has flushed every stream.
int main(int argc, char** argv) {
  std::_Exit(tovane::cli::Main(argc, argv));
}
