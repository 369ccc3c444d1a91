// Every input checked in under fuzz/corpus/<target>/ through its target:
// the seeds, and each finding kept as a regression case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// Each target's entry point, renamed by fuzz/CMakeLists.txt, which lists
// the targets in fuzz_targets.inc.
#define TOVANE_FUZZ_TARGET(name) \
  extern "C" int tovane_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef TOVANE_FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

#define TOVANE_FUZZ_TARGET(name) Target{#name, tovane_fuzz_##name},
const Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef TOVANE_FUZZ_TARGET

// Names the target in test listings instead of dumping its bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class CorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusTest, EveryCheckedInInputPasses) {
  const std::filesystem::path dir = std::filesystem::path(TOVANE_FUZZ_CORPUS_DIR) / GetParam().name;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no inputs in " << dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed check aborts with its message; the input's name is printed first.
    std::fprintf(stderr, "%s\n", f.filename().c_str());
    GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusTest, ::testing::ValuesIn(kTargets),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
