#include "cli/entry.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "base/text.h"
#include "cli/root.h"

namespace tovane::cli {
namespace {

/// Runs the command line. A resource the system will not give (a thread
/// under a memory or process limit, or memory itself) ends the run as a
/// failure reported like any other, not as an abort.
Error Execute(cmdline::Command& root, const std::vector<std::string>& args) {
  try {
    return root.ExecuteContext(Background(), args);
  } catch (const std::system_error& e) {
    return NewError(LowerFirst(e.code().message()));
  } catch (const std::bad_alloc&) {
    return NewError("out of memory");
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // Descriptors 0 to 2 missing at start get placeholders, so that nothing of
  // ours takes their numbers; the tunnel's streams fail on those it lacks.
  OpenMissingStandardDescriptors();
  std::unique_ptr<cmdline::Command> root = NewRootCmd();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const Error err = Execute(*root, args);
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
