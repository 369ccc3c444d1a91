#include "brellix/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>

#include "base/quote.h"

namespace tovane::brellix::json {
namespace {

using boost::system::error_code;
using JsonView = boost::json::string_view;

/// Bytes asked from the body per read.
constexpr std::size_t kReadChunkBytes = 16 * 1024;
/// Nesting accepted in a response; deeper input is not a plausible answer.
constexpr std::size_t kMaxDepth = 512;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

Node Of(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

/// Builds a Node tree from the parser's events.
class Builder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Node TakeRoot() { return std::move(root_); }
  /// Whether the first value is complete. The parser itself says so only
  /// once it has seen what follows (or the end of input); an object, array,
  /// string or literal is complete at its last byte.
  bool HasRoot() const { return has_root_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return Open(Node::Kind::kObject); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_array_begin(error_code&) { return Open(Node::Kind::kArray); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_key_part(JsonView s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(JsonView s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    stack_.back().members.push_back(Member{std::move(part_), Node()});
    part_.clear();
    return true;
  }
  bool on_string_part(JsonView s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(JsonView s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    Node n = Of(Node::Kind::kString);
    n.text = std::move(part_);
    part_.clear();
    return Put(std::move(n));
  }
  bool on_number_part(JsonView, error_code&) { return true; }
  bool on_int64(std::int64_t, JsonView, error_code&) { return Put(Of(Node::Kind::kNumber)); }
  bool on_uint64(std::uint64_t, JsonView, error_code&) { return Put(Of(Node::Kind::kNumber)); }
  bool on_double(double, JsonView, error_code&) { return Put(Of(Node::Kind::kNumber)); }
  bool on_bool(bool, error_code&) { return Put(Of(Node::Kind::kBool)); }
  bool on_null(error_code&) { return Put(Of(Node::Kind::kNull)); }
  bool on_comment_part(JsonView, error_code&) { return true; }
  bool on_comment(JsonView, error_code&) { return true; }

 private:
  bool Open(Node::Kind kind) {
    stack_.push_back(Of(kind));
    return true;
  }
  bool Close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(n));
  }
  bool Put(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      has_root_ = true;
    } else if (stack_.back().kind == Node::Kind::kArray) {
      stack_.back().elements.push_back(std::move(n));
    } else {
      stack_.back().members.back().value = std::move(n);
    }
    return true;
  }

  std::vector<Node> stack_;
  std::string part_;
  Node root_;
  bool has_root_ = false;
};

using Parser = boost::json::basic_parser<Builder>;

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

Error NotJSON() { return NewError("not a JSON value"); }

std::size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool ValidContinuation(unsigned char lead, std::size_t index, unsigned char b) {
  if (index == 1) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;  // no overlong forms
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;  // no surrogates
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;  // nothing above U+10FFFF
  }
  return b >= 0x80 && b <= 0xBF;
}

/// Appends `in` to `out` with invalid bytes replaced. Unless `final`, an
/// incomplete character at the end is left for the next call; returns the
/// number of bytes of `in` used.
std::size_t Sanitize(std::string_view in, bool final, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const std::size_t len = SequenceLength(lead);
    if (len == 1) {
      out += in[i++];
      continue;
    }
    std::size_t k = 1;
    while (len != 0 && k < len && i + k < in.size() &&
           ValidContinuation(lead, k, static_cast<unsigned char>(in[i + k]))) {
      ++k;
    }
    if (len != 0 && k == len) {
      out.append(in.substr(i, len));
      i += len;
      continue;
    }
    if (len != 0 && i + k == in.size() && !final) return i;
    out += kReplacement;
    ++i;
  }
  return i;
}

/// The ASCII letter a key character folds to, or 0.
char FoldedASCII(char32_t r) {
  if (r < 0x80) return static_cast<char>(std::tolower(static_cast<int>(r)));
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x17F) return 's';   // LATIN SMALL LETTER LONG S
  return 0;
}

}  // namespace

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Sanitize(s, true, out);
  return out;
}

Result<Node> ReadFirstValue(net::HttpResponse& response, std::size_t limit) {
  return ReadFirstValue(
      [&response](std::string& out, std::size_t max) { return response.Read(out, max); }, limit);
}

Result<Node> ReadFirstValue(const ReadFn& read, std::size_t limit) {
  Parser parser(Options());
  std::string pending;
  std::string clean;
  std::size_t total = 0;
  for (;;) {
    std::string chunk;
    const Error err = read(chunk, kReadChunkBytes);
    const bool end = err == EndOfInput();
    if (err && !end) return err;
    total += chunk.size();
    if (total > limit) return NewError("response body too large");
    pending += chunk;
    clean.clear();
    pending.erase(0, Sanitize(pending, end, clean));
    error_code ec;
    parser.write_some(!end, clean.data(), clean.size(), ec);
    // Return as soon as the value is whole: the end of the body, or a
    // failure after the value (a server that answered before it read the
    // request and then reset the stream, say), is none of its business.
    if (parser.handler().HasRoot()) return parser.handler().TakeRoot();
    if (ec) return NotJSON();
    if (end) return NotJSON();
  }
}

Result<Node> ParseDocument(std::string_view text) {
  const std::string clean = SanitizeUTF8(text);
  Parser parser(Options());
  error_code ec;
  const std::size_t used = parser.write_some(false, clean.data(), clean.size(), ec);
  if (ec || !parser.done() || used != clean.size()) return NotJSON();
  return parser.handler().TakeRoot();
}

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

bool DecodeString(const Node& object, std::string_view field, std::string& out) {
  for (const auto& [key, value] : object.members) {
    if (!KeyMatches(key, field)) continue;
    if (value.kind == Node::Kind::kNull) continue;
    if (value.kind != Node::Kind::kString) return false;
    out = value.text;
  }
  return true;
}

}  // namespace tovane::brellix::json
