/*
 * Passes the arguments to cli::Main and returns its status from main.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return tovane::cli::Main(argc, argv); }
