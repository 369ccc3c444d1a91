#pragma once

// A small model of how the API client reads its JSON answers, written apart
// from the real reader (no parser library): a parser over the text that keeps
// its open containers on a stack of its own, a tree of every value, and the
// reading rules applied to the tree.
// Slow and memory-hungry on purpose; the fuzz target compares the two.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovane::fuzz::model {

struct Member;
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;             // kString
  std::vector<Value> elements;  // kArray
  std::vector<Member> members;  // kObject, in order, repeats kept
};
struct Member {
  std::string key;
  Value value;
};

/// The value at the front of `text` (after white space); nullopt when there
/// is none. Invalid UTF-8 reads as U+FFFD per byte, as do
/// \u escapes of lone surrogates; nesting has no limit.
std::optional<Value> ParseFirst(std::string_view text);

/// The whole of `text` as one value with only white space around it.
std::optional<Value> ParseWhole(std::string_view text);

/// A record as the rules fill it: the string fields by key, and for a list
/// page its items as (id, uri). nullopt when the document cannot fill it.
struct Record {
  std::vector<std::string> strings;  // in the order of the keys asked for
  std::vector<std::pair<std::string, std::string>> items;
};
std::optional<Record> Decode(const Value& doc, const std::vector<std::string_view>& keys,
                             bool with_items);

}  // namespace tovane::fuzz::model
