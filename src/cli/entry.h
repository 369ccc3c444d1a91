#pragma once

namespace tovane::cli {

/// The program's entry point: runs the command line and returns the exit
/// status (0, or 1 after writing "Error: <message>" to standard error).
int Main(int argc, char** argv);

}  // namespace tovane::cli
