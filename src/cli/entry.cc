#include "cli/entry.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "cli/root.h"

namespace tovane::cli {

int Main(int argc, char** argv) {
  // Descriptors 0 to 2 missing at start get placeholders, so that nothing of
  // ours takes their numbers; the tunnel's streams fail on those it lacks.
  OpenMissingStandardDescriptors();
  std::unique_ptr<cmdline::Command> root = NewRootCmd();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const Error err = root->ExecuteContext(Background(), args);
  std::cout.flush();
  if (err) {
    const std::string line = "Error: " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::cerr.flush();
  std::fflush(nullptr);
  return err ? 1 : 0;
}

}  // namespace tovane::cli
