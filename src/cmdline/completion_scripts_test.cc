/*
 * Checks that the embedded script literals match the files under completion/. Also checks that
 * CompletionScript fills in the program, its identifier and the request name, leaving no
 * placeholder behind in any shell's script.
 */
#include "cmdline/completion_scripts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmdline/completion_script_texts.h"

namespace tovane::cmdline {
namespace {

// Binary mode keeps line endings exactly as stored. An unopenable file records a test failure and
// yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The build embeds the script files; escaping must not change a byte
// (the scripts are full of backslashes, quotes and tabs).
TEST(CompletionScriptTexts, AreTheFilesByteForByte) {
  // TOVANE_SOURCE_DIR must be defined by the build as the source tree's root.
  const std::string dir = std::string(TOVANE_SOURCE_DIR) + "/src/cmdline/completion/";
  EXPECT_EQ(kBashScript, ReadFile(dir + "completion.bash"));
  EXPECT_EQ(kZshScript, ReadFile(dir + "completion.zsh"));
  EXPECT_EQ(kFishScript, ReadFile(dir + "completion.fish"));
  EXPECT_EQ(kPowerShellScript, ReadFile(dir + "completion.ps1"));
}

TEST(CompletionScript, FillsInTheProgramItsIdentifierAndTheRequest) {
  // The name "my-app.2" has both a dash and a dot, so the identifier must differ from the name.
  // The false argument selects __completeNoDesc.
  const std::string script = CompletionScript(Shell::kBash, "my-app.2", false);
  EXPECT_NE(script.find("complete -F __my_app_2_complete my-app.2\n"), std::string::npos);
  EXPECT_NE(script.find("\"$prog\" __completeNoDesc \"${args[@]}\""), std::string::npos);
  for (Shell shell : {Shell::kBash, Shell::kZsh, Shell::kFish, Shell::kPowerShell}) {
    const std::string text = CompletionScript(shell, "my-app.2", true);
    EXPECT_NE(text.find("__complete"), std::string::npos) << ShellName(shell);
    // Any mark still present would mean a substitution pass was skipped for that shell.
    for (const char* mark : {"@PROG@", "@FUNC@", "@REQUEST@"}) {
      EXPECT_EQ(text.find(mark), std::string::npos) << ShellName(shell) << ": " << mark;
    }
  }
}

}  // namespace
}  // namespace tovane::cmdline
