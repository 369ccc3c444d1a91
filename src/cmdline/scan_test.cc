#include "cmdline/scan.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmdline/command.h"

namespace tovane::cmdline {
namespace {

// The three readers of a command line, on one line each:
//   found:    the command Find names and the words it leaves, or its error;
//   executed: what the found command got after option parsing, or the error;
//   next:     the completion reply for a next word "-" (options offered,
//             none where the line awaits a value or "--" came).
struct Readings {
  std::string found, executed, next;
};

// app
//   run  [-n|--count int] [-v|--verbose] [-q|--quiet]   (takes any words)
//   group [-d|--depth int] [-a|--all]                   (no action)
//     leaf
class LineReader {
 public:
  LineReader() : root_(std::make_unique<Command>("app", "App")) {
    auto run = std::make_unique<Command>("run", "Runs");
    run->Flags().AddInt("count", 'n', 7, "how many");
    run->Flags().AddBool("verbose", 'v', false, "say more");
    run->Flags().AddBool("quiet", 'q', false, "say less");
    run->run = [this](Command& cmd, const Context&, const std::vector<std::string>& args) {
      ran_ = "run " + Join(args) + " count=" + std::to_string(*cmd.Flags().GetInt("count")) +
             " verbose=" + (*cmd.Flags().GetBool("verbose") ? "1" : "0");
      return Error();
    };
    root_->AddCommand(std::move(run));
    auto group = std::make_unique<Command>("group", "A group");
    group->Flags().AddInt("depth", 'd', 0, "how deep");
    group->Flags().AddBool("all", 'a', false, "everything");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->run = [this](Command&, const Context&, const std::vector<std::string>& args) {
      ran_ = "leaf " + Join(args);
      return Error();
    };
    group->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(group));
    root_->SetOut(&out_);
  }

  static Readings Read(const std::vector<std::string>& words) {
    Readings r;
    {
      LineReader app;
      auto found = app.root_->Find(words);
      r.found = found.ok() ? found->cmd->Path() + " " + Join(found->rest) : found.error().Text();
    }
    {
      LineReader app;
      const Error err = app.root_->ExecuteContext(Background(), words);
      r.executed = err ? err.Text() : !app.ran_.empty() ? app.ran_ : "help";
    }
    {
      LineReader app;
      std::vector<std::string> request = {"__completeNoDesc"};
      request.insert(request.end(), words.begin(), words.end());
      request.push_back("-");
      EXPECT_FALSE(app.root_->ExecuteContext(Background(), request));
      r.next = app.out_.str();
      for (char& c : r.next) c = c == '\n' ? ' ' : c;
    }
    return r;
  }

 private:
  static std::string Join(const std::vector<std::string>& words) {
    std::string out = "[";
    for (const std::string& w : words) out += (out.size() > 1 ? " " : "") + w;
    return out + "]";
  }

  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::string ran_;
};

constexpr const char* kRunOptions = "--count --help --quiet --verbose -n -h -q -v :2 ";
constexpr const char* kGroupOptions = "--all --depth --help -a -d -h :2 ";
constexpr const char* kNothing = ":2 ";

TEST(ScanTest, CommandSearchOptionParsingAndCompletionReadEveryLineAlike) {
  const struct {
    std::vector<std::string> words;
    Readings want;
  } cases[] = {
      // Grouped letters: the last one's value is the next word, or the rest
      // of the group.
      {{"run", "-vqn", "5", "x"}, {"app run [-vqn 5 x]", "run [x] count=5 verbose=1", kRunOptions}},
      {{"run", "-vqn"}, {"app run [-vqn]", "flag needs an argument: 'n' in -n", kNothing}},
      {{"run", "-vn5", "x"}, {"app run [-vn5 x]", "run [x] count=5 verbose=1", kRunOptions}},
      {{"run", "-n=5", "-v=false"},
       {"app run [-n=5 -v=false]", "run [] count=5 verbose=0", kRunOptions}},
      // A value that looks like a command is a value, written apart,
      // grouped or long.
      {{"group", "-ad", "leaf"},
       {"app group [-ad leaf]",
        R"(invalid argument "leaf" for "-d, --depth" flag: ParseInt64: parsing "leaf": invalid syntax)",
        kGroupOptions}},
      {{"group", "--depth", "leaf"},
       {"app group [--depth leaf]",
        R"(invalid argument "leaf" for "-d, --depth" flag: ParseInt64: parsing "leaf": invalid syntax)",
        kGroupOptions}},
      {{"group", "-da", "leaf"},
       {"app group leaf [-da]", "unknown shorthand flag: 'd' in -da", "--help -h :2 "}},
      {{"group", "--depth=2", "leaf"},
       {"app group leaf [--depth=2]", "unknown flag: --depth", "--help -h :2 "}},
      {{"group", "-ad"}, {"app group [-ad]", "flag needs an argument: 'd' in -d", kNothing}},
      // An option the command lacks takes a value all the same.
      {{"--count", "run", "run", "x"},
       {"app run [--count run x]",
        R"(invalid argument "run" for "-n, --count" flag: ParseInt64: parsing "run": invalid syntax)",
        kRunOptions}},
      {{"-hv", "run"}, {"app [-hv run]", "unknown shorthand flag: 'v' in -v", "--help -h :2 "}},
      // "--" ends the options; "-" and "" are arguments.
      {{"group", "--", "leaf"}, {"app group [-- leaf]", "help", kNothing}},
      {{"run", "--", "-v", "--", "x"},
       {"app run [-- -v -- x]", "run [-v -- x] count=7 verbose=0", kNothing}},
      {{"run", "--count", "--", "x"},
       {"app run [--count -- x]",
        R"(invalid argument "--" for "-n, --count" flag: ParseInt64: parsing "--": invalid syntax)",
        kRunOptions}},
      {{"run", "-", "", "x"}, {"app run [-  x]", "run [-  x] count=7 verbose=0", kRunOptions}},
      {{"-", "run"},
       {R"(unknown command "-" for "app")", R"(unknown command "-" for "app")", ":1 "}},
      {{"", "run"},
       {"unknown command \"\" for \"app\"\n\nDid you mean this?\n\trun\n\tgroup\n",
        "unknown command \"\" for \"app\"\n\nDid you mean this?\n\trun\n\tgroup\n\tcompletion\n",
        ":1 "}},
  };
  for (const auto& c : cases) {
    const Readings got = LineReader::Read(c.words);
    std::string line;
    for (const std::string& w : c.words) line += "<" + w + ">";
    EXPECT_EQ(got.found, c.want.found) << line;
    EXPECT_EQ(got.executed, c.want.executed) << line;
    EXPECT_EQ(got.next, c.want.next) << line;
  }
}

}  // namespace
}  // namespace tovane::cmdline
