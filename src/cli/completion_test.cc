/*
 * Checks shell completion through the root command from NewRootCmd. Ask puts the hidden request
 * word in front of the words and returns what the command wrote to Out(). The second test renders
 * each shell's script once with descriptions and once without. Each reply lists one candidate per
 * line and ends with a colon line whose number each case pins. With descriptions asked for, a tab
 * separates each name from its short text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/root.h"

namespace tovane::cli {
namespace {

// Runs the hidden request command the way the scripts do.
std::string Ask(std::vector<std::string> words, bool descriptions = true) {
  std::ostringstream out;
  // The connect function takes any arguments and returns an empty Error, so no tunnel is wired in
  // for completion requests.
  auto root = NewRootCmd([](auto&&...) { return Error(); });
  root->SetOut(&out);
  // The request word goes first, so the remaining words read like the command line being
  // completed. The last word is the partial one, and "" means nothing has been typed yet.
  words.insert(words.begin(), descriptions ? "__complete" : "__completeNoDesc");
  Error err = root->ExecuteContext(Background(), words);
  EXPECT_FALSE(err) << err.Text();
  return out.str();
}

TEST(CompletionReply, OffersCommandsOptionsAndNothingForValues) {
  EXPECT_EQ(Ask({""}),
            "completion\tGenerate the autocompletion script for the specified shell\n"
            "help\tHelp about any command\n"
            "ssh-proxy\tSSH ProxyCommand bridge to a Tovane remote sandbox\n:2\n");
  EXPECT_EQ(Ask({"ss"}, false), "ssh-proxy\n:2\n");
  EXPECT_EQ(Ask({"ssh-proxy", "--p"}),
            "--port\tWebSocket port to connect to on the sandbox host\n:2\n");
  EXPECT_EQ(Ask({"ssh-proxy", "-"}, false), "--help\n--port\n-h\n:2\n");
  // After --port the next word is its value, so no candidates are offered and only the colon line
  // is written.
  EXPECT_EQ(Ask({"ssh-proxy", "--port", ""}), ":2\n");
  EXPECT_EQ(Ask({"ssh-proxy", "--port", "22", "--"}, false), "--help\n--port\n:2\n");
  EXPECT_EQ(Ask({"ssh-proxy", "--", "--"}), ":2\n");
  EXPECT_EQ(Ask({"ssh-proxy", "--port="}), ":2\n");
  EXPECT_EQ(Ask({"ssh-proxy", "host", ""}), ":2\n");
  EXPECT_EQ(Ask({"completion", ""}, false), "bash\nfish\npowershell\nzsh\n:2\n");
  EXPECT_EQ(Ask({"completion", "bash", "--n"}, false), "--no-descriptions\n:2\n");
  EXPECT_EQ(Ask({"help", "completion", "z"}, false), "zsh\n:2\n");
  EXPECT_EQ(Ask({"nosuch", ""}), ":1\n");
  EXPECT_EQ(Ask({"__c"}), ":2\n");  // hidden commands are never offered
}

TEST(CompletionScripts, AskForDescriptionsUnlessTold) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::ostringstream with, without;
    auto root = NewRootCmd();
    root->SetOut(&with);
    ASSERT_FALSE(root->ExecuteContext(Background(), {"completion", shell}));
    root = NewRootCmd();
    root->SetOut(&without);
    ASSERT_FALSE(root->ExecuteContext(Background(), {"completion", shell, "--no-descriptions"}));
    // This find would also match "__completeNoDesc", so the next line checks that the plain script
    // lacks the longer word.
    EXPECT_NE(with.str().find("__complete"), std::string::npos) << shell;
    EXPECT_EQ(with.str().find("__completeNoDesc"), std::string::npos) << shell;
    EXPECT_NE(without.str().find("__completeNoDesc"), std::string::npos) << shell;
    // Every placeholder in the script templates must have been replaced in the rendered output.
    for (const char* mark : {"@PROG@", "@FUNC@", "@REQUEST@"}) {
      EXPECT_EQ(with.str().find(mark), std::string::npos) << shell << ": " << mark << " left";
    }
  }
}

}  // namespace
}  // namespace tovane::cli
