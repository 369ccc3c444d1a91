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

#define TOVANE_FUZZ_TARGET(name) \
  extern "C" int tovane_fuzz_##name(const std::uint8_t* data, std::size_t size);
TOVANE_FUZZ_TARGET(json)
TOVANE_FUZZ_TARGET(ws_frames)
TOVANE_FUZZ_TARGET(upgrade)
TOVANE_FUZZ_TARGET(url)
TOVANE_FUZZ_TARGET(escape)
TOVANE_FUZZ_TARGET(int)
TOVANE_FUZZ_TARGET(cli)
TOVANE_FUZZ_TARGET(http_answer)

namespace {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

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

INSTANTIATE_TEST_SUITE_P(
    Fuzz, CorpusTest,
    ::testing::Values(Target{"json", tovane_fuzz_json}, Target{"ws_frames", tovane_fuzz_ws_frames},
                      Target{"upgrade", tovane_fuzz_upgrade}, Target{"url", tovane_fuzz_url},
                      Target{"escape", tovane_fuzz_escape}, Target{"int", tovane_fuzz_int},
                      Target{"cli", tovane_fuzz_cli},
                      Target{"http_answer", tovane_fuzz_http_answer}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
