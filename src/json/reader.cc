#include "json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <cctype>

#include "base/text.h"
#include "base/utf8.h"

namespace tovane::json {
namespace {

using boost::system::error_code;
using JsonView = boost::json::string_view;

/// Bytes asked from the input per read.
constexpr std::size_t kReadChunkBytes = 16 * 1024;
/// Nesting the parser is shown. A record reads nothing deeper than the
/// strings of a list page's items (record, list, item: three levels), so a
/// container that opens below this depth is always inside a value that no
/// field reads (or one the parser has refused already at its start).
constexpr std::size_t kParsedDepth = 8;
/// Longest key that can still name a field: each of the (at most 14) letters
/// of a field name may be spelt with up to 3 bytes (the Kelvin sign).
constexpr std::size_t kMaxFieldKeyBytes = 64;
/// Exponent digits passed to the parser, which refuses exponents beyond
/// INT_MAX; the value of a number is never read, only its form.
constexpr unsigned kMaxExponentDigits = 9;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// ---------------------------------------------------------------------------
// Input repair: what the parser refuses although the reading rules accept it.

/// Appends `in` to `out` with invalid bytes replaced. Unless `final`, an
/// incomplete character at the end is left for the next call; returns the
/// number of bytes of `in` used.
std::size_t Sanitize(std::string_view in, bool final, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {  // a run of ASCII goes over at once
      std::size_t j = i + 1;
      while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    const std::size_t len = Utf8CharLength(in.substr(i));
    if (len != 0 && i + len <= in.size()) {
      out.append(in.substr(i, len));
      i += len;
      continue;
    }
    if (len != 0 && !final) return i;  // cut short: the rest comes with the next piece
    out += kReplacement;
    ++i;
  }
  return i;
}

bool IsHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// ---------------------------------------------------------------------------
// Deep values: the parser recurses on the call stack once per level of
// nesting, so it is never shown more than kParsedDepth levels. Deeper values
// are checked here, with a stack of one bit per level, and skipped: an
// ignored value may nest as deep as the input is long.

/// Checks, a byte at a time, that a container is well-formed JSON by the
/// parser's grammar (no comments, no trailing commas), for text whose UTF-8
/// has been made valid; escapes of lone surrogates and numbers of any size
/// are fine, as they are once repaired for the parser.
class DeepValueCheck {
 public:
  enum class Outcome { kGoing, kEnded, kMalformed };

  /// Starts at the container's opening bracket.
  void Open(char c) {
    stack_.clear();
    Push(c);
  }
  bool open() const { return !stack_.empty(); }

  /// The next byte: the container goes on, has ended with it, or is malformed.
  Outcome Take(char c) {
    Outcome outcome = Outcome::kGoing;
    Check(c, outcome);
    return outcome;
  }

 private:
  /// Where a deep value's check stands.
  enum class State {
    kValue,         // a value must come (after ':' or ',' in an array)
    kValueOrClose,  // after '['
    kKeyOrClose,    // after '{'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kAfterValue,    // ',' or the closing bracket must come
    kString,
    kEscape,
    kUnicode,  // hex_left_ digits of \u to go
    kLiteral,  // the rest of true, false or null in literal_
    kMinus,    // after '-'
    kZero,     // after a leading 0
    kInteger,
    kFractionStart,
    kFraction,
    kExponentStart,
    kExponentSign,
    kExponent,
  };

  void Push(char c) {
    stack_.push_back(c == '{');
    state_ = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
  }

  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  void Check(char c, Outcome& outcome) {
    switch (state_) {
      case State::kValue:
      case State::kValueOrClose:
        if (Space(c)) return;
        if (c == ']' && state_ == State::kValueOrClose) return Close(c, outcome);
        return StartValue(c, outcome);
      case State::kKeyOrClose:
      case State::kKey:
        if (Space(c)) return;
        if (c == '}' && state_ == State::kKeyOrClose) return Close(c, outcome);
        if (c != '"') return Fail(outcome);
        key_ = true;
        state_ = State::kString;
        return;
      case State::kColon:
        if (Space(c)) return;
        if (c != ':') return Fail(outcome);
        state_ = State::kValue;
        return;
      case State::kAfterValue:
        return AfterValue(c, outcome);
      case State::kString:
        if (c == '"') {
          state_ = key_ ? State::kColon : State::kAfterValue;
        } else if (c == '\\') {
          state_ = State::kEscape;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          Fail(outcome);
        }
        return;
      case State::kEscape:
        if (c == 'u') {
          hex_left_ = 4;
          state_ = State::kUnicode;
        } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
          state_ = State::kString;
        } else {
          Fail(outcome);
        }
        return;
      case State::kUnicode:
        if (HexDigitValue(c) < 0) return Fail(outcome);
        if (--hex_left_ == 0) state_ = State::kString;
        return;
      case State::kLiteral:
        if (c != literal_.front()) return Fail(outcome);
        literal_.remove_prefix(1);
        if (literal_.empty()) state_ = State::kAfterValue;
        return;
      default:
        return Number(c, outcome);
    }
  }

  void StartValue(char c, Outcome& outcome) {
    switch (c) {
      case '[':
      case '{':
        return Push(c);
      case '"':
        key_ = false;
        state_ = State::kString;
        return;
      case 't':
        literal_ = "rue";
        state_ = State::kLiteral;
        return;
      case 'f':
        literal_ = "alse";
        state_ = State::kLiteral;
        return;
      case 'n':
        literal_ = "ull";
        state_ = State::kLiteral;
        return;
      case '-':
        state_ = State::kMinus;
        return;
      case '0':
        state_ = State::kZero;
        return;
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::kInteger;
          return;
        }
        return Fail(outcome);
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, then what follows a value.
  void Number(char c, Outcome& outcome) {
    switch (state_) {
      case State::kMinus:
        if (c == '0') {
          state_ = State::kZero;
        } else if (Digit(c)) {
          state_ = State::kInteger;
        } else {
          Fail(outcome);
        }
        return;
      case State::kInteger:
        if (Digit(c)) return;
        [[fallthrough]];
      case State::kZero:
        if (c == '.') {
          state_ = State::kFractionStart;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kExponentStart;
        } else {
          AfterValue(c, outcome);
        }
        return;
      case State::kFractionStart:
        if (!Digit(c)) return Fail(outcome);
        state_ = State::kFraction;
        return;
      case State::kFraction:
        if (Digit(c)) return;
        if (c == 'e' || c == 'E') {
          state_ = State::kExponentStart;
          return;
        }
        return AfterValue(c, outcome);
      case State::kExponentStart:
        if (c == '+' || c == '-') {
          state_ = State::kExponentSign;
          return;
        }
        [[fallthrough]];
      case State::kExponentSign:
        if (!Digit(c)) return Fail(outcome);
        state_ = State::kExponent;
        return;
      case State::kExponent:
        if (Digit(c)) return;
        return AfterValue(c, outcome);
      default:
        return Fail(outcome);
    }
  }

  void AfterValue(char c, Outcome& outcome) {
    state_ = State::kAfterValue;
    if (Space(c)) return;
    if (c == ',') {
      state_ = stack_.back() ? State::kKey : State::kValue;
      return;
    }
    Close(c, outcome);
  }

  /// A closing bracket: it must match the innermost open container.
  void Close(char c, Outcome& outcome) {
    if (c != (stack_.back() ? '}' : ']')) return Fail(outcome);
    stack_.pop_back();
    state_ = State::kAfterValue;
    if (stack_.empty()) outcome = Outcome::kEnded;
  }

  void Fail(Outcome& outcome) {
    stack_.clear();
    outcome = Outcome::kMalformed;
  }

  std::vector<bool> stack_;  // the open containers, innermost last: true for an object
  State state_ = State::kValue;
  bool key_ = false;  // the string being checked is an object's key
  int hex_left_ = 0;
  std::string_view literal_;
};

/// Rewrites, as text streams through, what the parser must not be shown.
/// Two forms of well-formed JSON it refuses: a \u escape of a surrogate
/// without its partner becomes \ufffd, and an exponent longer than
/// kMaxExponentDigits digits is cut to that length. And nesting below
/// kParsedDepth: each container that opens there is taken out and checked by
/// DeepValueCheck, and the parser is shown `null` in its place (skipped like
/// the value it stands for; like any value, no following byte can join it),
/// or, for a malformed one, a byte it refuses there, and nothing after it.
/// It follows strings, numbers and nesting just far enough for that;
/// everything else passes unchanged, so malformed input stays malformed.
class ParserInputRepair {
 public:
  void Feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size()) {
      if (deep_.open()) {
        i = TakeDeep(in, i, out);
        continue;
      }
      if (malformed_) return;
      // Inside a string and between tokens, what needs no look goes over at once.
      if ((state_ == State::kString && high_.empty()) || state_ == State::kOutside) {
        const std::size_t j = state_ == State::kString ? PlainString(in, i) : PlainOutside(in, i);
        out.append(in.substr(i, j - i));
        i = j;
        if (i == in.size()) break;
      }
      Step(in[i++], out);
    }
  }
  /// Passes on what is still held back (an escape at the end of the input;
  /// a deep value cut short is not passed on, and the parser finds the text
  /// incomplete).
  void Finish(std::string& out) {
    out += high_;
    out += held_;
    high_.clear();
    held_.clear();
  }

 private:
  enum class State {
    kOutside,        // between tokens
    kNumber,         // in a number, before its exponent
    kExponentStart,  // just after 'e' or 'E'
    kExponent,       // in the exponent's digits
    kString,         // in a string (high_ may hold an escape)
    kEscape,         // after a backslash in a string
    kUnicode,        // in the four digits of \u
  };

  /// Takes the bytes of a deep value from `i`; returns where it stopped.
  std::size_t TakeDeep(std::string_view in, std::size_t i, std::string& out) {
    while (i < in.size()) {
      switch (deep_.Take(in[i++])) {
        case DeepValueCheck::Outcome::kGoing:
          continue;
        case DeepValueCheck::Outcome::kEnded:
          out += "null";
          return i;
        case DeepValueCheck::Outcome::kMalformed:
          out += '#';  // no JSON value starts or goes on with it
          malformed_ = true;
          return in.size();
      }
    }
    return i;
  }

  void Step(char c, std::string& out) {
    switch (state_) {
      case State::kOutside:
        if (c == '"') {
          state_ = State::kString;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          state_ = State::kNumber;
        } else if (c == '[' || c == '{') {
          if (depth_ == kParsedDepth) return deep_.Open(c);
          ++depth_;
        } else if ((c == ']' || c == '}') && depth_ > 0) {
          --depth_;
        }
        out += c;
        return;
      case State::kNumber:
        if (c == 'e' || c == 'E') {
          out += c;
          state_ = State::kExponentStart;
        } else if ((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-') {
          out += c;
        } else {
          state_ = State::kOutside;
          Step(c, out);
        }
        return;
      case State::kExponentStart:
        digits_ = 0;
        state_ = State::kExponent;
        if (c == '+' || c == '-') {
          out += c;
        } else {
          Step(c, out);
        }
        return;
      case State::kExponent:
        if (c >= '0' && c <= '9') {
          if (digits_ < kMaxExponentDigits) out += c;
          ++digits_;
        } else {
          state_ = State::kOutside;
          Step(c, out);
        }
        return;
      case State::kString:
        if (c == '\\') {
          held_.assign(1, '\\');  // `= "\\"` draws a false -Wrestrict from GCC 12 at -O3
          state_ = State::kEscape;
        } else {
          LoneHigh(out);
          out += c;
          if (c == '"') state_ = State::kOutside;
        }
        return;
      case State::kEscape:
        if (c == 'u') {
          held_ += c;
          code_ = 0;
          digits_ = 0;
          state_ = State::kUnicode;
        } else {
          LoneHigh(out);
          out += held_;
          out += c;
          held_.clear();
          state_ = State::kString;
        }
        return;
      case State::kUnicode:
        Digit(c, out);
        return;
    }
  }

  /// One character where a hex digit of a \u escape belongs.
  void Digit(char c, std::string& out) {
    const int d = HexDigitValue(c);
    if (d < 0) {  // malformed: pass it on for the parser to refuse
      out += high_;
      out += held_;
      high_.clear();
      held_.clear();
      state_ = State::kString;
      Step(c, out);
      return;
    }
    held_ += c;
    code_ = code_ * 16 + static_cast<unsigned>(d);
    if (++digits_ < 4) return;
    state_ = State::kString;
    if (!high_.empty() && IsLowSurrogate(code_)) {  // a proper pair
      out += high_;
      out += held_;
      high_.clear();
      held_.clear();
      return;
    }
    LoneHigh(out);  // a high surrogate before anything but a low one
    if (IsHighSurrogate(code_)) {
      high_.swap(held_);  // held back until the next escape says what it is
    } else {
      out += IsLowSurrogate(code_) ? std::string(kReplacementEscape) : held_;
    }
    held_.clear();
  }

  /// Where, from `i`, a string holds a quote or backslash (or the end).
  static std::size_t PlainString(std::string_view in, std::size_t i) {
    while (i < in.size() && in[i] != '"' && in[i] != '\\') ++i;
    return i;
  }

  /// Where, from `i` between tokens, a string or number starts, or a
  /// container opens below kParsedDepth (or the end); the nesting passed
  /// over is counted.
  std::size_t PlainOutside(std::string_view in, std::size_t i) {
    for (; i < in.size(); ++i) {
      const char c = in[i];
      if (c == '[' || c == '{') {
        if (depth_ == kParsedDepth) break;
        ++depth_;
      } else if (c == ']' || c == '}') {
        if (depth_ > 0) --depth_;
      } else if (c == '"' || c == '-' || (c >= '0' && c <= '9')) {
        break;
      }
    }
    return i;
  }

  /// A high surrogate held back and not followed by its low one stands alone.
  void LoneHigh(std::string& out) {
    if (high_.empty()) return;
    out += kReplacementEscape;
    high_.clear();
  }

  State state_ = State::kOutside;
  std::size_t depth_ = 0;  // containers open in what the parser is shown
  DeepValueCheck deep_;
  bool malformed_ = false;  // a deep value was: nothing more is passed on
  std::string held_;  // an escape not yet passed on
  std::string high_;  // a high-surrogate escape waiting for its low partner
  unsigned code_ = 0;
  unsigned digits_ = 0;
};

// ---------------------------------------------------------------------------
// Decoding from the parser's events.

/// The ASCII letter a key character folds to, or 0.
char FoldedASCII(char32_t r) {
  if (r < 0x80) return static_cast<char>(std::tolower(static_cast<int>(r)));
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x17F) return 's';   // LATIN SMALL LETTER LONG S
  return 0;
}

/// Whether object key `key` names the field `field`, letters compared
/// without regard to case (including the Kelvin sign and long s, which
/// fold to ASCII letters).
bool KeyMatches(std::string_view key, std::string_view field) {
  std::size_t f = 0;
  while (!key.empty()) {
    const auto [r, len] = DecodeRune(key);
    key.remove_prefix(len);
    const char c = FoldedASCII(r);
    if (c == 0 || f >= field.size() ||
        c != static_cast<char>(std::tolower(static_cast<unsigned char>(field[f])))) {
      return false;
    }
    ++f;
  }
  return f == field.size();
}

/// Fills RecordFields from the parser's events. Values under keys that name
/// no field are skipped: only their nesting is counted.
class RecordHandler {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  explicit RecordHandler(const RecordFields& fields) : fields_(fields) {}

  /// Whether the first value is complete. The parser itself says so only
  /// once it has seen what follows (or the end of input); the record, or a
  /// top-level null, is complete at its last byte.
  bool Complete() const { return complete_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    switch (Place()) {
      case Slot::kTop:
        stack_.push_back(Level::kRecord);
        return true;
      case Slot::kElement:
        stack_.push_back(Level::kItem);
        item_.assign(list_->itemKeys.size(), std::string());
        return true;
      case Slot::kIgnored:
        skip_ = 1;
        return true;
      default:
        return Fail(ec);
    }
  }
  bool on_array_begin(error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    switch (Place()) {
      case Slot::kList:
        stack_.push_back(Level::kList);
        if (list_->begin) list_->begin();
        return true;
      case Slot::kIgnored:
        skip_ = 1;
        return true;
      default:
        return Fail(ec);
    }
  }
  bool on_object_end(std::size_t, error_code&) { return End(); }
  bool on_array_end(std::size_t, error_code&) { return End(); }

  bool on_key_part(JsonView s, std::size_t, error_code&) {
    if (skip_ == 0) AppendKey(s);
    return true;
  }
  bool on_key(JsonView s, std::size_t, error_code&) {
    if (skip_ > 0) return true;
    AppendKey(s);
    Resolve();
    key_.clear();
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(JsonView s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    if (Place() != Slot::kString) return Place() == Slot::kIgnored || Fail(ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(JsonView s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    const Slot slot = Place();
    if (slot == Slot::kIgnored) return true;
    if (slot != Slot::kString) return Fail(ec);
    text_.append(s.data(), s.size());
    *target_ = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(JsonView, error_code&) { return true; }
  bool on_int64(std::int64_t, JsonView, error_code& ec) { return Scalar(ec); }
  bool on_uint64(std::uint64_t, JsonView, error_code& ec) { return Scalar(ec); }
  bool on_double(double, JsonView, error_code& ec) { return Scalar(ec); }
  bool on_bool(bool, error_code& ec) { return Scalar(ec); }
  bool on_null(error_code&) {
    if (skip_ > 0) return true;
    if (stack_.empty()) complete_ = true;
    if (Place() == Slot::kElement) {  // an empty record
      item_.assign(list_->itemKeys.size(), std::string());
      list_->item(item_);
    }
    return true;  // null leaves every field as it was
  }
  bool on_comment_part(JsonView, error_code&) { return true; }
  bool on_comment(JsonView, error_code&) { return true; }

 private:
  enum class Level { kRecord, kList, kItem };
  /// Where the value being read goes.
  enum class Slot { kTop, kIgnored, kString, kList, kElement };

  Slot Place() const {
    if (stack_.empty()) return Slot::kTop;
    if (stack_.back() == Level::kList) return Slot::kElement;
    return slot_;
  }

  bool Fail(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  /// A number or boolean: fine only where nobody reads it.
  bool Scalar(error_code& ec) {
    if (skip_ > 0 || Place() == Slot::kIgnored) return true;
    return Fail(ec);
  }

  bool End() {
    if (skip_ > 0) return --skip_, true;
    const Level done = stack_.back();
    stack_.pop_back();
    if (done == Level::kItem) list_->item(item_);
    if (stack_.empty()) complete_ = true;
    return true;
  }

  void AppendKey(JsonView s) {
    if (key_too_long_) return;
    if (key_.size() + s.size() > kMaxFieldKeyBytes) {
      key_too_long_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }

  /// The slot of the value after the key just read.
  void Resolve() {
    slot_ = Slot::kIgnored;
    if (key_too_long_) return;
    if (stack_.back() == Level::kItem) {
      for (std::size_t i = 0; i < list_->itemKeys.size(); ++i) {
        if (KeyMatches(key_, list_->itemKeys[i])) {
          slot_ = Slot::kString;
          target_ = &item_[i];
          return;
        }
      }
      return;
    }
    for (const StringField& f : fields_.strings) {
      if (KeyMatches(key_, f.key)) {
        slot_ = Slot::kString;
        target_ = f.value;
        return;
      }
    }
    for (const ListField& f : fields_.lists) {
      if (KeyMatches(key_, f.key)) {
        slot_ = Slot::kList;
        list_ = &f;
        return;
      }
    }
  }

  const RecordFields& fields_;
  std::vector<Level> stack_;  // at most three deep: record, list, item
  std::size_t skip_ = 0;      // nesting inside a skipped value
  Slot slot_ = Slot::kIgnored;
  std::string* target_ = nullptr;
  const ListField* list_ = nullptr;
  std::string key_;
  bool key_too_long_ = false;
  bool complete_ = false;
  std::string text_;               // the string being read into target_
  std::vector<std::string> item_;  // the element being read
};

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kParsedDepth;  // never reached: ParserInputRepair takes deeper values
  return opt;
}

/// The parser with the repairs in front of it, fed chunk by chunk.
class Decoder {
 public:
  enum class Status { kMore, kDone, kFailed };

  Decoder(const RecordFields& fields, bool whole_document)
      : parser_(Options(), fields), whole_(whole_document) {}

  /// Feeds one chunk; `end` says that no more will follow.
  Status Feed(std::string_view chunk, bool end) {
    pending_.append(chunk);
    sanitized_.clear();
    pending_.erase(0, Sanitize(pending_, end, sanitized_));
    repaired_.clear();
    repair_.Feed(sanitized_, repaired_);
    if (end) repair_.Finish(repaired_);
    error_code ec;
    const std::size_t used = parser_.write_some(!end, repaired_.data(), repaired_.size(), ec);
    // The first value counts as soon as it is whole: the end of the input, or
    // a failure after the value (a server that answered before it read the
    // request and then reset the stream, say), is none of its business.
    if (!whole_ && parser_.handler().Complete()) return Status::kDone;
    if (ec) return Status::kFailed;
    if (whole_) {
      // The parser stops short only at text after a complete document.
      if (used != repaired_.size()) return Status::kFailed;
      if (end) return parser_.done() ? Status::kDone : Status::kFailed;
      return Status::kMore;
    }
    if (parser_.done()) return Status::kDone;
    return end ? Status::kFailed : Status::kMore;
  }

 private:
  boost::json::basic_parser<RecordHandler> parser_;
  bool whole_;
  std::string pending_;  // an incomplete UTF-8 character from the last chunk
  std::string sanitized_;
  std::string repaired_;  // what the parser is shown
  ParserInputRepair repair_;
};

Error Decode(const ReadFn& read, std::size_t limit, const RecordFields& fields, bool whole) {
  Decoder decoder(fields, whole);
  std::size_t total = 0;
  bool failed = false;
  for (;;) {
    std::string chunk;
    const Error err = read(chunk, kReadChunkBytes);
    const bool end = err == EndOfInput();
    if (err && !end) return err;
    total += chunk.size();
    if (total > limit) return NotJSON();
    if (failed) {  // a whole document goes on to its end: a read failure wins
      if (end) return NotJSON();
      continue;
    }
    switch (decoder.Feed(chunk, end)) {
      case Decoder::Status::kDone:
        return {};
      case Decoder::Status::kFailed:
        if (!whole || end) return NotJSON();
        failed = true;
        break;
      case Decoder::Status::kMore:
        break;
    }
  }
}

ReadFn TextReader(std::string_view text, std::size_t chunk) {
  return [text, chunk, pos = std::size_t{0}](std::string& out, std::size_t max) mutable -> Error {
    if (pos == text.size()) return EndOfInput();
    std::size_t n = std::min(max, text.size() - pos);
    if (chunk != 0) n = std::min(n, chunk);
    out.append(text.substr(pos, n));
    pos += n;
    return {};
  };
}

}  // namespace

const Error& NotJSON() {
  static const Error kNotJSON = NewError("not a JSON document of the expected shape");
  return kNotJSON;
}

Error DecodeFirstValue(const ReadFn& read, std::size_t limit, const RecordFields& fields) {
  return Decode(read, limit, fields, false);
}

Error DecodeDocument(const ReadFn& read, std::size_t limit, const RecordFields& fields) {
  return Decode(read, limit, fields, true);
}

Error DecodeFirstValue(std::string_view text, const RecordFields& fields, std::size_t chunk) {
  return Decode(TextReader(text, chunk), text.size(), fields, false);
}

Error DecodeDocument(std::string_view text, const RecordFields& fields, std::size_t chunk) {
  return Decode(TextReader(text, chunk), text.size(), fields, true);
}

}  // namespace tovane::json
