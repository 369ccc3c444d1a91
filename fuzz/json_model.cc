/*
 * Builds a reference reading of the JSON answers in three stages. Clean replaces each byte that
 * does not begin well-formed UTF-8 with U+FFFD. Parser turns the cleaned text into a Value tree.
 * Decode then fills a Record from that tree. Keys match field names through Names, ignoring ASCII
 * case. Among repeated members the last non-null one wins, both for string fields and for the
 * items list.
 */
#include "json_model.h"

namespace tovane::fuzz::model {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks one to four bytes by the range of `c`; for example, U+00E9 gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9. Callers pass at most U+10FFFF: a surrogate pair tops out at 0x10FFFF and Hex4
// at 0xFFFF.
void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// The character at `s[i]` and its length when it is well-formed UTF-8
/// (shortest form, no surrogate, at most U+10FFFF); length 0 otherwise.
std::pair<char32_t, std::size_t> Char(std::string_view s, std::size_t i) {
  // Offsets are relative to `i`. Callers keep `i` below the size, and the later bounds check
  // guards every continuation byte before it is read.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t v;
  // The lead byte fixes the length and its payload bits. A stray continuation byte (0x80 to 0xBF)
  // or a byte of 0xF8 or above is no lead at all.
  if (c >= 0xC0 && c < 0xE0) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 4, v = c & 0x07;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    v = (v << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms; for example, C0 80 decodes to 0, which is below the two-byte minimum
  // of 0x80.
  const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {0, 0};
  return {v, n};
}

// An invalid byte advances by one only, so the next byte is tried again as a lead. For example,
// the truncated E2 82 yields two U+FFFD: E2 wants three bytes but has two, and 82 cannot lead.
std::string Clean(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, n] = Char(s, i);
    if (n == 0) {
      Append(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Holds a view, so the text must outlive the Parser; ParseFirst and ParseWhole keep `clean` alive
// for this. `pos_` only moves forward, except where String undoes a surrogate-pair lookahead.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  /// The value at the current position. Containers being filled wait on a
  /// stack of their own, not on the call stack, so that nesting as deep as
  /// the input is long cannot overflow it.
  std::optional<Value> ParseValue() {
    std::vector<Value> open;        // containers being filled, outermost first
    // One entry per open object. A key is pushed when an object opens non-empty or after a comma
    // inside it, and popped when its value joins. This keeps keys.back() belonging to the
    // innermost open object.
    std::vector<std::string> keys;  // per open object: the key of the member being read
    for (;;) {
      SkipSpace();
      // Running out of text wherever a value is due fails, whether at the start, after an opening
      // bracket or after a comma.
      if (pos_ >= s_.size()) return std::nullopt;
      std::optional<Value> done;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        Value v;
        v.kind = c == '{' ? Value::Kind::kObject : Value::Kind::kArray;
        // `{}` and `[]` are finished at once. Any other container stays open, and an object reads
        // its first key right away.
        if (!Eat(c == '{' ? '}' : ']')) {
          open.push_back(std::move(v));
          if (c == '{' && !Key(keys)) return std::nullopt;
          continue;
        }
        done = std::move(v);
      } else {
        done = Scalar();
        if (!done) return std::nullopt;
      }
      // A whole value joins its container, which may end with it, and so on out.
      for (;;) {
        if (open.empty()) return done;
        Value& top = open.back();
        const bool object = top.kind == Value::Kind::kObject;
        if (object) {
          top.members.push_back({std::move(keys.back()), std::move(*done)});
          keys.pop_back();
        } else {
          top.elements.push_back(std::move(*done));
        }
        // A container that does not close here waits for a comma. One that closes becomes the
        // finished value and joins the next container out. For example, the final `]]` of
        // "[1,[2]]" closes both.
        if (!Eat(object ? '}' : ']')) break;
        done = std::move(top);
        open.pop_back();
      }
      // After a member, only a comma is left (closing was handled above), so "[1 2]" fails here. A
      // trailing comma, as in "[1,]", fails on the next turn because `]` is no scalar.
      if (!Eat(',')) return std::nullopt;
      if (open.back().kind == Value::Kind::kObject && !Key(keys)) return std::nullopt;
    }
  }

  // Only the four JSON white-space bytes. It is public so that ParseWhole can skip trailing space.
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  // Skips white space first, so callers never need to.
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  /// A string, number, true, false or null.
  std::optional<Value> Scalar() {
    Value v;
    // Only reached with `pos_` in range, since ParseValue checks for the end first.
    if (s_[pos_] == '"') {
      v.kind = Value::Kind::kString;
      if (!String(v.text)) return std::nullopt;
      return v;
    }
    // The match is by prefix. "truex" reads `true` and leaves "x": that fails as a separator
    // inside a container, and at the top level it fails ParseWhole but not ParseFirst.
    for (const auto& [word, kind] : {std::pair{"true", Value::Kind::kBool},
                                     {"false", Value::Kind::kBool},
                                     {"null", Value::Kind::kNull}}) {
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += std::string_view(word).size();
        v.kind = kind;
        return v;
      }
    }
    // The number's text is not kept; Decode only looks at the kind.
    if (!Number()) return std::nullopt;
    v.kind = Value::Kind::kNumber;
    return v;
  }

  /// `"key":` before an object's member's value.
  bool Key(std::vector<std::string>& keys) {
    SkipSpace();
    std::string key;
    if (pos_ >= s_.size() || s_[pos_] != '"' || !String(key)) return false;
    if (!Eat(':')) return false;
    keys.push_back(std::move(key));
    return true;
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Needs four hex digits and leaves `pos_` unmoved on failure.
  std::optional<unsigned> Hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Raw bytes are copied as they are. They are well-formed UTF-8 because the text was cleaned, and
  // control bytes below 0x20 fail.
  bool String(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // A backslash at the end fails. Afterwards `e` is the escape letter and `pos_` is past it.
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          continue;
        case '\\':
          out += '\\';
          continue;
        case '/':
          out += '/';
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      const auto u = Hex4();
      if (!u) return false;
      if (*u >= 0xD800 && *u <= 0xDBFF && s_.substr(pos_).starts_with("\\u")) {
        // A pair only when a low surrogate follows; else the next escape is its own.
        const std::size_t save = pos_;
        pos_ += 2;
        const auto low = Hex4();
        if (!low) return false;
        if (*low >= 0xDC00 && *low <= 0xDFFF) {
          Append(out, 0x10000 + ((*u - 0xD800) << 10) + (*low - 0xDC00));
          continue;
        }
        pos_ = save;
        Append(out, kReplacement);
        continue;
      }
      Append(out, *u >= 0xD800 && *u <= 0xDFFF ? kReplacement : *u);
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

/// Whether `key` names `field`: character by character, ASCII letters in
/// either case, and the two characters whose simple case folding reaches an
/// ASCII letter (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
bool Names(std::string_view key, std::string_view field) {
  std::size_t f = 0;
  for (std::size_t i = 0; i < key.size();) {
    auto [c, n] = Char(key, i);
    i += n == 0 ? 1 : n;
    if (n == 0) return false;
    if (c == 0x212A) c = 'k';
    if (c == 0x17F) c = 's';
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // A key with more characters than the field fails here; one with fewer fails at the return.
    if (f >= field.size()) return false;
    char32_t want = static_cast<unsigned char>(field[f++]);
    if (want >= 'A' && want <= 'Z') want = want - 'A' + 'a';
    if (c != want) return false;
  }
  return f == field.size();
}

/// Applies every member named `key` to `out`. False on a non-string, non-null one.
bool ReadString(const Value& object, std::string_view key, std::string& out) {
  // Out is assigned without being cleared first, so a later match overwrites an earlier one. For
  // example, {"uri":"a","URI":"b"} gives "b", while a null member leaves the earlier value.
  for (const auto& [k, v] : object.members) {
    if (!Names(k, key) || v.kind == Value::Kind::kNull) continue;
    if (v.kind != Value::Kind::kString) return false;
    out = v.text;
  }
  return true;
}

}  // namespace

std::optional<Value> ParseFirst(std::string_view text) {
  const std::string clean = Clean(text);
  Parser p(clean);
  return p.ParseValue();
}

// Compares against the cleaned size, not the input size, because each replaced byte grows into
// three.
std::optional<Value> ParseWhole(std::string_view text) {
  const std::string clean = Clean(text);
  Parser p(clean);
  auto v = p.ParseValue();
  if (!v) return std::nullopt;
  p.SkipSpace();
  if (p.pos() != clean.size()) return std::nullopt;
  return v;
}

std::optional<Record> Decode(const Value& doc, const std::vector<std::string_view>& keys,
                             bool with_items) {
  // A null document has no members, so every field stays empty and the record succeeds.
  if (doc.kind != Value::Kind::kObject && doc.kind != Value::Kind::kNull) return std::nullopt;
  Record r;
  r.strings.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!ReadString(doc, keys[i], r.strings[i])) return std::nullopt;
  }
  if (!with_items) return r;
  // Each non-null items array replaces the list read so far. A null element gives an item with an
  // empty id and an empty uri.
  for (const auto& [k, v] : doc.members) {
    if (!Names(k, "items") || v.kind == Value::Kind::kNull) continue;
    if (v.kind != Value::Kind::kArray) return std::nullopt;
    r.items.clear();
    for (const Value& e : v.elements) {
      if (e.kind != Value::Kind::kObject && e.kind != Value::Kind::kNull) return std::nullopt;
      std::pair<std::string, std::string> item;
      if (!ReadString(e, "id", item.first) || !ReadString(e, "uri", item.second)) {
        return std::nullopt;
      }
      r.items.push_back(std::move(item));
    }
  }
  return r;
}

}  // namespace tovane::fuzz::model
