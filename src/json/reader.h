#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovane::json {

// A document is decoded straight from the parser's events into the fields a
// record reads: nothing is built for values under other keys, so memory
// stays with what the record keeps however many values the input holds.
//
// Reading rules: the document is an object (or null: every field stays
// empty). Keys match fields without regard to letter case (the Kelvin sign
// and long s fold to k and s); a key met again applies again, so the last
// non-null value counts; null leaves a field as it was; a value of another
// JSON type fails the decode, even where a later value would be fine. Bytes
// that are not valid UTF-8, and \u escapes of lone surrogates, read as
// U+FFFD; numbers of any size, and nesting of any depth, are accepted where
// nobody reads them (a value that is read sits at most three levels deep).

/// A string field: the key it is read from and where its value goes.
struct StringField {
  std::string_view key;
  std::string* value;
};

/// A field holding a list of records (null elements are empty records).
struct ListField {
  std::string_view key;
  /// The string fields of each element.
  std::vector<std::string_view> itemKeys;
  /// A non-null list begins: the items of an earlier occurrence are void.
  std::function<void()> begin;
  /// An element ended; `values` follow itemKeys and may be moved from.
  std::function<void(std::vector<std::string>& values)> item;
};

/// What a record reads from its document.
struct RecordFields {
  std::vector<StringField> strings;
  std::vector<ListField> lists;
};

/// The decode failure: the text is not JSON, or not a document the record
/// can be read from.
const Error& NotJSON();

/// Reads more input: appends at least one and at most `max` bytes to `out`,
/// or returns EndOfInput() at the end or a failure.
using ReadFn = std::function<Error(std::string& out, std::size_t max)>;

/// Decodes the first JSON value of the input into `fields`, reading nothing
/// after the value ends. Fails with NotJSON() (also for more than `limit`
/// bytes before the value ends) or with a read failure met before the value
/// is complete.
Error DecodeFirstValue(const ReadFn& read, std::size_t limit, const RecordFields& fields);

/// Decodes the whole input as one JSON document into `fields`; only white
/// space may follow it. A read failure is returned as it is and wins over a
/// decode failure: after a bad document the input is still read to its end
/// (up to `limit` bytes). A longer input, or a bad document, is NotJSON().
Error DecodeDocument(const ReadFn& read, std::size_t limit, const RecordFields& fields);

/// The same over text already in memory, optionally fed `chunk` bytes at a
/// time (0: all at once) to show that values split across reads decode alike.
Error DecodeFirstValue(std::string_view text, const RecordFields& fields, std::size_t chunk = 0);
Error DecodeDocument(std::string_view text, const RecordFields& fields, std::size_t chunk = 0);

}  // namespace tovane::json
