/*
 * Splits a command line into Tokens against one command's options. A Scanner walks the words with
 * one cursor, next_. Run advances it once per word, and TakeNextWord advances it again when an
 * option takes the following word as its value. The Scanner holds only references, so every view
 * in a token points into the caller's words.
 */
#include "cmdline/scan.h"

namespace tovane::cmdline {
namespace {

class Scanner {
 public:
  Scanner(const std::vector<std::string>& words, const FlagSet& flags)
      : words_(words), flags_(flags) {}

  std::vector<Token> Run() {
    while (next_ < words_.size()) {
      const std::string_view word = words_[next_++];
      // "" and "-" are shorter than two characters, so they are arguments.
      if (afterDoubleDash_ || word.size() < 2 || word[0] != '-') {
        Argument(word);
      } else if (word == "--") {
        afterDoubleDash_ = true;
        out_.push_back(Make(Token::Kind::kEndOfOptions, word, word));
      } else if (word[1] == '-') {
        LongOption(word);
      } else {
        ShortOptions(word);
      }
    }
    return std::move(out_);
  }

 private:
  void Argument(std::string_view word) { out_.push_back(Make(Token::Kind::kArgument, word, word)); }

  void LongOption(std::string_view word) {
    const std::string_view rest = word.substr(2);  // not empty: the word is not "--"
    const std::size_t eq = rest.find('=');
    Token t = Make(Token::Kind::kLongOption, word, rest.substr(0, eq));
    t.flag = flags_.Lookup(t.text);
    // A malformed name is still emitted, and its value is taken as usual.
    t.badSyntax = rest[0] == '-' || rest[0] == '=';
    if (eq != std::string_view::npos) {
      SetValue(t, Token::Value::kSameWord, rest.substr(eq + 1));
    } else if (!StandsAlone(t.flag)) {
      TakeNextWord(t);
    }
    out_.push_back(t);
  }

  void ShortOptions(std::string_view word) {
    for (std::string_view letters = word.substr(1); !letters.empty(); letters.remove_prefix(1)) {
      Token t = Make(Token::Kind::kShortOption, word, letters);
      t.flag = flags_.LookupShort(letters[0]);
      // "-n=5" gives the value "5". A letter that stands alone is pushed, and the loop goes on to
      // the next letter of the group.
      if (letters.size() > 2 && letters[1] == '=') {
        SetValue(t, Token::Value::kSameWord, letters.substr(2));
      } else if (StandsAlone(t.flag)) {
        out_.push_back(t);
        continue;
      } else if (letters.size() > 1) {
        // In "-vn5", v stands alone, then the n token takes "5".
        SetValue(t, Token::Value::kSameWord, letters.substr(1));
      } else {
        TakeNextWord(t);
      }
      out_.push_back(t);
      return;  // the value took the rest of the group
    }
  }

  // A token of the word just read.
  Token Make(Token::Kind kind, std::string_view word, std::string_view text) const {
    Token t;
    t.kind = kind;
    // Run has already advanced past this word. TakeNextWord advances only after Make, so the token
    // keeps its own word's index.
    t.index = next_ - 1;
    t.word = word;
    t.text = text;
    return t;
  }

  static bool StandsAlone(const Flag* f) { return f != nullptr && f->TakesNoValue(); }

  static void SetValue(Token& t, Token::Value from, std::string_view value) {
    t.valueFrom = from;
    t.value = value;
  }

  void TakeNextWord(Token& t) {
    if (next_ < words_.size()) {
      SetValue(t, Token::Value::kNextWord, words_[next_++]);
    } else {
      t.valueFrom = Token::Value::kMissing;
    }
  }

  const std::vector<std::string>& words_;
  const FlagSet& flags_;
  std::size_t next_ = 0;
  bool afterDoubleDash_ = false;
  std::vector<Token> out_;
};

}  // namespace

std::vector<Token> Scan(const std::vector<std::string>& words, const FlagSet& flags) {
  return Scanner(words, flags).Run();
}

}  // namespace tovane::cmdline
