#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

namespace tovane::brellix::json {

/// A parsed JSON value that keeps every object member in order, repeated
/// keys included, so that decoding can apply them one after another.
struct Member;
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;             ///< kString
  std::vector<Node> elements;   ///< kArray
  std::vector<Member> members;  ///< kObject
};

/// One member of an object.
struct Member {
  std::string key;
  Node value;
};

/// Reads the first JSON value from the body, feeding the parser as bytes
/// arrive and reading nothing after the value ends. Fails on an empty or
/// truncated body, text that is not JSON, a read failure before the value is
/// complete, or more than `limit` bytes before it ends.
Result<Node> ReadFirstValue(net::HttpResponse& response, std::size_t limit);

/// Reads more input: appends at least one byte, or returns EndOfInput() or
/// a failure (the contract of HttpResponse::Read).
using ReadFn = std::function<Error(std::string& out, std::size_t max)>;
/// ReadFirstValue over any source of bytes.
Result<Node> ReadFirstValue(const ReadFn& read, std::size_t limit);

/// Parses `text` as exactly one JSON document; only white space may follow.
Result<Node> ParseDocument(std::string_view text);

/// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD,
/// as a JSON reader that tolerates bad input would read it.
std::string SanitizeUTF8(std::string_view s);

/// Whether object key `key` names the field `field`, letters compared
/// without regard to case (including the Kelvin sign and long s, which
/// fold to ASCII letters).
bool KeyMatches(std::string_view key, std::string_view field);

/// Applies each member of `object` named `field`, in order, to `out`: a
/// string replaces it, null leaves it. False when one holds another type.
bool DecodeString(const Node& object, std::string_view field, std::string& out);

}  // namespace tovane::brellix::json
