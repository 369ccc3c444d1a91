/*
 * Tests Command against the small tree drawn below. run records the positional words and option
 * values it received, leaf refuses arguments, group has no action, and raw takes every word. Exec
 * runs the root with Background(), and output is captured in out_ and err_. The cases cover where
 * options may stand and their forms, parse errors and help precedence. They also cover unknown
 * commands with suggestions, the help command and QuoteTopic.
 */
#include "cmdline/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmdline/defaults.h"

namespace tovane::cmdline {
namespace {

// app
//   run  <x> [--count int] [--verbose] [-n int]  (records what it got)
//   group          (no action)
//     leaf         (no arguments)
//   raw            (takes every word itself)
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : root_(std::make_unique<Command>("app", "App short")) {
    auto run = std::make_unique<Command>("run <x>", "Runs", "Runs things.\n\n");
    // 'n' is the short form and 7 the default when --count is absent.
    run->Flags().AddInt("count", 'n', 7, "how many");
    run->Flags().AddBool("verbose", 0, false, "say more");
    run->run = [this](Command& cmd, const Context&, const std::vector<std::string>& args) {
      ran_ = true;
      args_ = args;
      // The option is registered above, so the result always holds a value to dereference.
      count_ = *cmd.Flags().GetInt("count");
      verbose_ = *cmd.Flags().GetBool("verbose");
      return Error();
    };
    root_->AddCommand(std::move(run));
    auto group = std::make_unique<Command>("group", "A group");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->checkArgs = NoArgs();
    leaf->run = [this](Command&, const Context&, const std::vector<std::string>&) {
      ran_ = true;
      return Error();
    };
    group->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(group));
    auto raw = std::make_unique<Command>("raw", "Raw");
    raw->disableFlagParsing = true;
    raw->run = [this](Command&, const Context&, const std::vector<std::string>& args) {
      ran_ = true;
      args_ = args;
      return Error();
    };
    root_->AddCommand(std::move(raw));
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }

  Error Exec(std::vector<std::string> args) { return root_->ExecuteContext(Background(), args); }

  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
  bool ran_ = false;
  std::vector<std::string> args_;
  std::int64_t count_ = 0;
  bool verbose_ = false;
};

TEST_F(CommandTest, OptionsMayStandAnywhereAndTheLastOneWins) {
  // --count is given three times (3, then 4, then -n 5), and the last one, 5, wins. The words
  // before "run" are left for run to parse.
  ASSERT_FALSE(Exec({"--count", "3", "run", "a", "--verbose", "--count=4", "-n", "5"}));
  EXPECT_TRUE(ran_);
  EXPECT_EQ(args_, std::vector<std::string>{"a"});
  EXPECT_EQ(count_, 5);
  EXPECT_TRUE(verbose_);
}

TEST_F(CommandTest, ValueWordIsTakenEvenWhenItLooksLikeAnOption) {
  // "-3" follows --count, so it is taken as the value rather than as a short option.
  auto err = Exec({"run", "--count", "-3", "x"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(count_, -3);
  EXPECT_EQ(args_, std::vector<std::string>{"x"});
}

TEST_F(CommandTest, DoubleDashEndsOptions) {
  // After "--" both words are positional, so verbose keeps its default false.
  ASSERT_FALSE(Exec({"run", "--", "--verbose", "-n"}));
  EXPECT_EQ(args_, (std::vector<std::string>{"--verbose", "-n"}));
  EXPECT_FALSE(verbose_);
}

TEST_F(CommandTest, ShortFormsTakeAttachedOrFollowingValues) {
  ASSERT_FALSE(Exec({"run", "-n9", "x"}));
  EXPECT_EQ(count_, 9);
  ASSERT_FALSE(Exec({"run", "-n=8", "x"}));
  EXPECT_EQ(count_, 8);
  ASSERT_FALSE(Exec({"run", "--verbose=false", "x"}));
  EXPECT_FALSE(verbose_);
}

TEST_F(CommandTest, TheFirstBadOptionFails) {
  // Parsing stops at the first bad word. --nope fails before "--count=x" is looked at, and in the
  // reversed case the bad value fails first.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"run", "--nope", "--count=x"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-hxq"}, "unknown shorthand flag: 'x' in -xq"},
      {{"run", "-\xc3"}, "unknown shorthand flag: '\xc3\x83' in -\xc3"},
      {{"run", "x", "--count"}, "flag needs an argument: --count"},
      {{"run", "x", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "--count=x", "--nope"},
       R"(invalid argument "x" for "-n, --count" flag: ParseInt64: parsing "x": invalid syntax)"},
      {{"run", "--verbose=maybe"},
       R"(invalid argument "maybe" for "--verbose" flag: ParseBool: parsing "maybe": invalid syntax)"},
      {{"run", "---v"}, "bad flag syntax: ---v"},
      {{"run", "--=v"}, "bad flag syntax: --=v"},
      {{"group", "leaf", "extra"}, R"(unknown command "extra" for "app group leaf")"},
  };
  for (const auto& [args, want] : cases) {
    // Reset, so each case shows on its own that the action never ran.
    ran_ = false;
    auto err = Exec(args);
    EXPECT_EQ(err.Text(), want);
    EXPECT_FALSE(ran_);
  }
  // Errors are only returned, never printed, so both streams stay empty.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandTest, HelpWinsOverArgumentChecksAndCommandsWithoutActionShowHelp) {
  // -h wins over NoArgs, which would refuse a and b.
  ASSERT_FALSE(Exec({"group", "leaf", "a", "b", "-h"}));
  EXPECT_FALSE(ran_);
  EXPECT_EQ(out_.str(),
            "A leaf\n\nUsage:\n  app group leaf [flags]\n\nFlags:\n  -h, --help   help for leaf\n");
  out_.str("");
  ASSERT_FALSE(Exec({"group", "stray"}));  // below the root a stray word is not an error
  EXPECT_EQ(out_.str().substr(0, 12), "A group\n\nUsa");
}

TEST_F(CommandTest, UnknownWordAtTheRootIsAnUnknownCommand) {
  // "run" here is not taken as the command. The first command word found is "rn", which matches no
  // child, and the block suggests run and raw.
  EXPECT_EQ(Exec({"--count", "run", "rn"}).Text(),
            "unknown command \"rn\" for \"app\"\n\nDid you mean this?\n\trun\n\traw\n");
  // Matching is case-sensitive, so "Run" is unknown but still gets suggestions.
  EXPECT_EQ(Exec({"Run"}).Text(),
            "unknown command \"Run\" for \"app\"\n\nDid you mean this?\n\trun\n\traw\n");
  // With no near name, the error carries no suggestion block.
  EXPECT_EQ(Exec({"zzzzzz"}).Text(), "unknown command \"zzzzzz\" for \"app\"");
  // Words after "--" are not searched for a command.
  ASSERT_FALSE(Exec({"--", "run"}));
  // The root has no action, so it shows its help and nothing runs.
  EXPECT_FALSE(ran_);
}

TEST_F(CommandTest, ACommandThatTakesEveryWordGetsOptionsUntouched) {
  // Parsing is off, so even --help and "--" reach the action unchanged.
  ASSERT_FALSE(Exec({"raw", "--help", "-x", "--", "y"}));
  EXPECT_EQ(args_, (std::vector<std::string>{"--help", "-x", "--", "y"}));
}

TEST_F(CommandTest, HelpCommandFindsTopicsAndReportsUnknownOnesOnErr) {
  ASSERT_FALSE(Exec({"help", "group", "leaf"}));
  EXPECT_EQ(out_.str().substr(0, 8), "A leaf\n\n");
  out_.str("");
  // An unknown topic writes nothing to out_. err_ gets the quoted topic words on the first line,
  // followed by usage.
  ASSERT_FALSE(Exec({"help", "nosuch", "a`b", "c\td"}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str().substr(0, err_.str().find('\n') + 1),
            "Unknown help topic [`nosuch` \"a`b\" \"c\\td\"]\n");
  EXPECT_EQ(err_.str().substr(err_.str().find('\n') + 1, 6), "Usage:");
}

TEST(QuoteTopic, BackQuotesUnlessTheWordCannotBe) {
  // An empty list still gives the brackets.
  EXPECT_EQ(QuoteTopic({}), "[]");
  EXPECT_EQ(QuoteTopic({"nosuch"}), "[`nosuch`]");
  EXPECT_EQ(QuoteTopic({"a b", ""}), "[`a b` ``]");
  // Words that cannot sit inside back quotes are double-quoted with escapes instead.
  EXPECT_EQ(QuoteTopic({"x\ny", "\xff", "\xef\xbb\xbf", "\x7f"}),
            "[\"x\\ny\" \"\\xff\" \"\\ufeff\" \"\\x7f\"]");
  // A tab is a control character like the others.
  EXPECT_EQ(QuoteTopic({"a\tb", "\t"}), "[\"a\\tb\" \"\\t\"]");
  EXPECT_EQ(QuoteTopic({"caf\xc3\xa9"}), "[`caf\xc3\xa9`]");
}

}  // namespace
}  // namespace tovane::cmdline
