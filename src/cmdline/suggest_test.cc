/*
 * Tests the edit distance on fixed pairs, and the suggestion filter on a small tree that mixes in
 * hidden, help and action-less commands.
 */
#include "cmdline/suggest.h"

#include <gtest/gtest.h>

#include "cmdline/command.h"

namespace tovane::cmdline {
namespace {

TEST(EditDistance, CountsSingleCharacterEditsIgnoringCase) {
  EXPECT_EQ(EditDistanceIgnoringCase("ssh-proxy", "SSH-PROXY"), 0u);
  EXPECT_EQ(EditDistanceIgnoringCase("ssh-prox", "ssh-proxy"), 1u);
  EXPECT_EQ(EditDistanceIgnoringCase("sshproxyy", "ssh-proxy"), 2u);
  EXPECT_EQ(EditDistanceIgnoringCase("xsh-proxz", "ssh-proxy"), 2u);
  EXPECT_EQ(EditDistanceIgnoringCase("", "abc"), 3u);
  EXPECT_EQ(EditDistanceIgnoringCase("help2", "ssh-proxy"), 8u);
}

// A tree whose names sort differently from their attachment order.
std::unique_ptr<Command> Tree() {
  auto root = std::make_unique<Command>("app", "app");
  auto run = [](Command&, const Context&, const std::vector<std::string>&) { return Error(); };
  for (const char* name : {"zeta", "zetb", "alpha", "secret", "help"}) {
    auto& c = root->AddCommand(std::make_unique<Command>(name, "s"));
    c.run = run;
    if (std::string(name) == "secret") c.hidden = true;
  }
  // "zetc" is one edit from "zetx", yet the expectations below leave it out: a command with
  // neither action nor children is not suggested.
  root->AddCommand(std::make_unique<Command>("zetc", "no action, no children"));
  return root;
}

TEST(Suggestions, ListedCommandsInAttachmentOrderNeverHelpOrHidden) {
  auto root = Tree();
  EXPECT_EQ(SuggestionsFor(*root, "zet"), (std::vector<std::string>{"zeta", "zetb"}));
  EXPECT_EQ(SuggestionsFor(*root, "ZETX"), (std::vector<std::string>{"zeta", "zetb"}));
  EXPECT_EQ(SuggestionsFor(*root, "secre"), std::vector<std::string>{});
  EXPECT_EQ(SuggestionsFor(*root, "hel"), std::vector<std::string>{});
  EXPECT_EQ(SuggestionsFor(*root, "A"), std::vector<std::string>{"alpha"});
  // "zetaa" is one edit from zeta and two from zetb (a substitution and a deletion). zetc, also
  // two away, stays out.
  EXPECT_EQ(SuggestionBlock(*root, "zetaa"), "\n\nDid you mean this?\n\tzeta\n\tzetb\n");
  EXPECT_EQ(SuggestionBlock(*root, "nothing-like-it"), "");
}

}  // namespace
}  // namespace tovane::cmdline
