// The records of the API answers, decoded by the JSON reader's rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "brellix/records.h"
#include "json/reader.h"

namespace tovane::brellix {
namespace {

/// Decodes the first value of `body` into `out`, fed to the reader `chunk`
/// bytes at a time, so that values, escapes and UTF-8 characters are split
/// across reads.
template <class Record>
Error FirstValue(const std::string& body, std::size_t chunk, Record& out,
                 std::size_t limit = 1 << 20) {
  // pos is the offset of the next unread byte of body, shared by every call of the read callback.
  std::size_t pos = 0;
  return json::DecodeFirstValue(
      [&](std::string& more, std::size_t max) -> Error {
        if (pos == body.size()) return EndOfInput();
        // Each read is bounded by chunk, by the reader's max and by what remains. With a 10-byte
        // body and chunk 3, the reads give 3, 3, 3 and 1 bytes, then EndOfInput.
        const std::size_t n = std::min({chunk, max, body.size() - pos});
        more.append(body, pos, n);
        pos += n;
        // pos was below body.size() here, so at least one byte was appended, as a successful read
        // must do.
        return {};
      },
      limit, FieldsOf(out));
}

/// `inner` wrapped in `levels` levels of nesting, arrays and objects in
/// turn, each level's key and bracket text chosen to trip a scanner that
/// does not follow strings.
std::string Nest(std::size_t levels, const std::string& inner) {
  // open grows left to right while close grows by inserting at its front, so the brackets close in
  // the reverse order they opened.
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      // Even levels open an array whose first element is a string holding a bracket and an escaped
      // quote; the nested value follows the comma.
      open += R"([" ]\"[",)";
      close.insert(0, "]");
    } else {
      // Odd levels open an object whose key holds braces and an escaped quote; the nested value
      // follows the colon.
      open += R"({"}{\"":)";
      close.insert(0, "}");
    }
  }
  // Nest(2, "1") gives [" ]\"[",{"}{\"":1}], with one bracket or brace closed per level.
  return open + inner + close;
}

/// Deeper than any limit a parser would set for a plausible answer.
constexpr std::size_t kDeep = 600;

// ok says whether decoding should succeed, and organization is the OrganizationID expected only
// then.
struct VerifyCase {
  std::string body;
  bool ok;
  std::string organization;
};

// The rules under test: keys match without regard to case, and a later matching key overrides an
// earlier one while null leaves it. Text after the first value is never looked at. Invalid bytes
// and lone surrogate escapes become U+FFFD. Any non-string in a read field, or a malformed token
// anywhere, fails.
TEST(FirstValueRecord, DecodesByTheReaderRules) {
  const std::vector<VerifyCase> cases = {
      {R"({"organizationId":"o","userID":"u"})", true, "o"},
      {R"({"OrganizationID":"o"})", true, "o"},
      {R"({"ORGANIZATIONID":"o"})", true, "o"},
      {R"({"organization\u0049d":"o"})", true, "o"},  // escaped key letter
      {R"({"organizationId":"a","organizationid":"b"})", true, "b"},
      {R"({"organizationId":"a","organizationId":null})", true, "a"},
      {R"({"other":{"deep":[1,2.5,{"x":null}],"b":true},"organizationId":"o"})", true, "o"},
      {"null", true, ""},
      {"{}", true, ""},
      {" \n{\"organizationId\":\"o\"}", true, "o"},
      {R"({"organizationId":"o"} trailing text)", true, "o"},
      {R"({"organizationId":"o"}{"organizationId":)", true, "o"},
      {"null<html>", true, ""},
      {"{\"organizationId\":\"a\xff"
       "b\"}",
       true,
       "a\xEF\xBF\xBD"
       "b"},                                                                    // invalid byte
      {"{\"organizationId\":\"\xE2\x82\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut character
      {"{\"organizationId\":\"\xE2\x82\xAC\"}", true, "\xE2\x82\xAC"},
      // A \u escape of a lone surrogate reads as U+FFFD, wherever it stands.
      {R"({"organizationId":"a\ud83db"})", true,
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"organizationId":"\udc00\uD800"})", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"organizationId":"\ud83d\ud83d\ude00\ud83d"})", true,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {R"({"organizationId":"\ud83d\u0041\ud83d\n"})", true,
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD\n"},
      {R"({"organizationId":"\uD83D\uDE00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"x":"\ud800","\udfff":["\udbff"],"organizationId":"o"})", true, "o"},
      // Numbers of any size are well-formed where nobody reads them.
      {R"({"x":1e2147483648,"organizationId":"o"})", true, "o"},
      {R"({"x":[-1.5E-99999999999999999999,0e+0000000000001],"organizationId":"o"})", true, "o"},
      {R"({"x":123456789012345678901234567890e2147483647,"organizationId":"o"})", true, "o"},
      // Nesting of any depth is skipped where nobody reads it; a read value
      // nested deep is of the wrong type.
      {R"({"x":)" + Nest(kDeep, "1") + R"(,"organizationId":"o"})", true, "o"},
      {R"({"organizationId":"o","x":)" + Nest(kDeep, R"({"organizationId":"p"})") + "}", true,
       "o"},
      {R"({"organizationId":)" + Nest(kDeep, R"("o")") + "}", false, ""},
      {R"({"x":)" + Nest(kDeep, "1,") + R"(,"organizationId":"o"})", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"organizationId":"o")", false, ""},
      {R"({"organizationId":"o)", false, ""},
      {"<html><body>oops</body></html>", false, ""},
      {"[]", false, ""},
      {R"("o")", false, ""},
      {"42", false, ""},
      {"true", false, ""},
      {R"({"organizationId":5})", false, ""},
      {R"({"organizationId":true})", false, ""},
      {R"({"organizationId":{}})", false, ""},
      {R"({"organizationId":["o"]})", false, ""},
      {R"({"organizationId":5,"organizationId":"o"})", false, ""},
      {R"({"userID":1,"organizationId":"o"})", false, ""},
      {R"({"organizationId":1e2147483648})", false, ""},
      // What stays malformed after the repairs.
      {R"({"organizationId":"\ud83d\u12G4"})", false, ""},
      {R"({"organizationId":"\u12"})", false, ""},
      {R"({"organizationId":"\ud83d)", false, ""},
      {R"({"organizationId":"\ud83d\)", false, ""},
      {R"({"organizationId":"\ud83d\x"})", false, ""},
      {R"({"x":1e,"organizationId":"o"})", false, ""},
      {R"({"x":1e+,"organizationId":"o"})", false, ""},
      {R"({"x":-e5,"organizationId":"o"})", false, ""},
      {R"({"x":01,"organizationId":"o"})", false, ""},
  };
  for (const auto& c : cases) {
    // One-byte, three-byte and whole-body reads split keys, escapes and UTF-8 characters at every
    // place. size()+1 makes the last kind one read followed by EndOfInput.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.body.size() + 1}) {
      SCOPED_TRACE("body " + c.body + " chunk " + std::to_string(chunk));
      verifyKeyResponse r;
      // An empty Error tests false, so ok is true exactly when decoding succeeded.
      const bool ok = !FirstValue(c.body, chunk, r);
      EXPECT_EQ(ok, c.ok);
      if (ok) {
        // The field is compared only on success, since the expected value means nothing for
        // failing cases.
        EXPECT_EQ(r.OrganizationID, c.organization);
      }
    }
  }
}

TEST(FirstValueRecord, KeysFoldLikeUnicodeSimpleFolding) {
  exchangeResponse r;
  // The key's middle character is the three-byte Kelvin sign, which must fold to 'k' so the key
  // names the token field. Fed one byte at a time, it is split across three reads.
  ASSERT_FALSE(
      FirstValue("{\"to\xE2\x84\xAA"
                 "en\":\"t\"}",
                 1, r));  // KELVIN SIGN for k
  EXPECT_EQ(r.Token, "t");
  workspaceResponse w;
  // "urî" has a letter that folds to nothing in ASCII, so it matches no field, and only "URI" sets
  // the value.
  ASSERT_FALSE(FirstValue(R"({"urî":"x","URI":"u"})", 4, w));
  EXPECT_EQ(w.URI, "u");
}

TEST(FirstValueRecord, ReadFailureBeforeTheValueEndsFails) {
  // An object cut before its closing brace: the value is unfinished when the second read fails.
  const std::string body = R"({"token":"t")";
  bool given = false;
  exchangeResponse r;
  const Error err = json::DecodeFirstValue(
      [&](std::string& out, std::size_t) -> Error {
        if (given) return NewError("context deadline exceeded");
        given = true;
        out += body;
        return {};
      },
      1024, FieldsOf(r));
  // The failure reaches the caller because it came before the value was whole.
  EXPECT_TRUE(err);
}

TEST(FirstValueRecord, AFailureAfterTheValueIsNotLookedAt) {
  // An HTTP/2 server may answer before it has read the request and then
  // reset the stream: the body is whole, and the transfer still fails.
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"token":"t"})", true},
      {"{\"token\":\"t\"}\n", true},
      {R"({"token":"t"}  )", true},
      {"null", true},
      {R"({"token":"t")", false},
      {"nul", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Counts reads after the one that gave the body. Every such read fails, and the test allows at
    // most one.
    int reads_after_failure = 0;
    bool given = false;
    exchangeResponse r;
    const Error err = json::DecodeFirstValue(
        [&](std::string& out, std::size_t) -> Error {
          if (given) {
            ++reads_after_failure;
            return NewError("Stream error in the HTTP/2 framing layer");
          }
          given = true;
          out += c.body;
          // An empty body fails on its very first read, so nothing was decoded and the case must
          // fail.
          return c.body.empty() ? NewError("Stream error in the HTTP/2 framing layer") : Error();
        },
        1024, FieldsOf(r));
    // "null" and the whole objects pass despite the failing read, while the cut object, the cut
    // literal and the empty body fail.
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_LE(reads_after_failure, 1);
  }
}

TEST(FirstValueRecord, StopsAtTheLimit) {
  // The body is 112 bytes: 10 before the x's, 100 x's and 2 after.
  const std::string body = R"({"token":")" + std::string(100, 'x') + R"("})";
  exchangeResponse r;
  // A limit of exactly 112 succeeds, so a body as long as the limit is accepted.
  EXPECT_FALSE(FirstValue(body, 7, r, body.size()));
  // A limit of 102 fails before the value can end.
  EXPECT_TRUE(FirstValue(body, 7, r, body.size() - 10));
}

struct PageCase {
  std::string body;
  bool ok;
  // Each pair is an item's ID and URI, in page order.
  std::vector<std::pair<std::string, std::string>> items;
  std::string next;
};

TEST(ListPageDocument, DecodesOnlyOneWholeDocument) {
  // Besides case-free keys, the cases pin down list rules. A repeated "items" key replaces the
  // earlier list, while "items":null or "nextPageCursor":null leaves the earlier value. A null
  // list element yields an item of empty strings. Of several id keys in one item, the last string
  // wins. Anything but white space after the document fails, unlike the first-value decoder.
  const std::vector<PageCase> cases = {
      {R"({"items":[{"id":"a","uri":"x"},{"id":"b","uri":"y","extra":[1]}],"nextPageCursor":"c"})",
       true,
       {{"a", "x"}, {"b", "y"}},
       "c"},
      {R"({"ITEMS":[{"ID":"a","Uri":"x"}],"NextPageCursor":"c"})", true, {{"a", "x"}}, "c"},
      {"{\"items\":[]} \r\n\t", true, {}, ""},
      {"null", true, {}, ""},
      {"{}", true, {}, ""},
      {R"({"items":null,"nextPageCursor":null})", true, {}, ""},
      {R"({"items":[null,{"id":"a"}]})", true, {{"", ""}, {"a", ""}}, ""},
      {R"({"items":[{"id":"a","uri":"x"}],"items":[{"id":"b","uri":"y"}]})",
       true,
       {{"b", "y"}},
       ""},
      {R"({"items":[{"id":"a","uri":"x"}],"items":null,"nextPageCursor":"c","nextPageCursor":null})",
       true,
       {{"a", "x"}},
       "c"},
      {R"({"items":[{"uri":"\ud83d","id":"a","x":1e2147483648}],"n":{"items":[1]}})",
       true,
       {{"a", "\xEF\xBF\xBD"}},
       ""},
      {R"({"items":[{"id":"a","ID":null,"Id":"b","iD":"c"}]})", true, {{"c", ""}}, ""},
      {R"({"items":[{"x":)" + Nest(kDeep, "null") + R"(,"id":"a"}],"n":)" + Nest(kDeep, "[]") +
           R"(,"nextPageCursor":"c"})",
       true,
       {{"a", ""}},
       "c"},
      {R"({"items":[{"id":"a","x":)" + Nest(kDeep, "{}") + "}]} " + Nest(kDeep, ""), false, {}, ""},
      {"", false, {}, ""},
      {"{} {}", false, {}, ""},
      {"{}x", false, {}, ""},
      {R"({"items":{}})", false, {}, ""},
      {R"({"items":[1]})", false, {}, ""},
      {R"({"items":["a"]})", false, {}, ""},
      {R"({"items":[{"id":5}]})", false, {}, ""},
      {R"({"nextPageCursor":1})", false, {}, ""},
      {"[]", false, {}, ""},
      {R"({"items":[[]]})", false, {}, ""},
      {R"({"items":[{"uri":["x"]}]})", false, {}, ""},
      {R"({"items":[{}],"items":[true]})", false, {}, ""},
      {R"({"items":[{"id":"a"}]} x)", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same verdict and items must come out for each of the values 0, 1 and 5 given as
    // DecodeDocument's third argument.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      listWorkspacesPage page;
      const bool ok = !json::DecodeDocument(c.body, FieldsOf(page), chunk);
      ASSERT_EQ(ok, c.ok);
      // The page is compared only for bodies expected to decode.
      if (!ok) continue;
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& i : page.Items) items.emplace_back(i.ID, i.URI);
      EXPECT_EQ(items, c.items);
      EXPECT_EQ(page.NextPageCursor, c.next);
    }
  }
}

TEST(ListPageDocument, AWalkKeepsOnlyTheFirstItemWithItsURI) {
  // Two "items" lists: the second replaces the first, so item b is never kept.
  const std::string body =
      R"({"items":[{"id":"a","uri":"x"},{"id":"b","uri":"w"}],)"
      R"("items":[{"id":"d","uri":"W"},{"id":"e","uri":"w"},{"id":"f","uri":"w"}],)"
      R"("nextPageCursor":"n"})";
  listWorkspacesPage page;
  // With onlyURI "w", d is passed over because "W" differs in case, e is kept, and f is dropped as
  // a second match.
  ASSERT_FALSE(json::DecodeDocument(body, FieldsOf(page, "w")));
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, "e");
  EXPECT_EQ(page.NextPageCursor, "n");
  // The page reused from the decode above comes back empty. So Items is cleared again, not just
  // left without a match for "v".
  ASSERT_FALSE(json::DecodeDocument(body, FieldsOf(page, "v")));
  EXPECT_TRUE(page.Items.empty());
}

// The parser is shown only a few levels; deeper values are checked and
// skipped apart from it, with no limit of depth that a well-formed answer can
// reach, and refused like any other malformed value.
TEST(FirstValueRecord, NestingOfAnyDepthIsSkippedWhereNobodyReadsIt) {
  struct Case {
    std::string name;
    std::string value;  // under an ignored key, before the token
    bool ok;
  };
  // One value with every literal, signed and exponent numbers, every simple escape and brackets
  // inside a string. Placed deep, it checks that skipping keeps each kind of token well-formed.
  const std::string every_kind =
      R"({"a":[true,false,null,-0.5e+10,0,12E-3,"s\"\\\/\b\f\n\r\t\u00e9]}{",{}],"b":{}})";
  const std::vector<Case> cases = {
      {"512 levels", std::string(511, '[') + std::string(511, ']'), true},
      {"513 levels", std::string(512, '[') + std::string(512, ']'), true},
      {"100000 levels", std::string(99999, '[') + std::string(99999, ']'), true},
      {"objects and arrays in turn", Nest(kDeep, "{}"), true},
      {"every kind of value, deep", Nest(kDeep, every_kind), true},
      {"white space everywhere, deep", Nest(kDeep, " [ 1 , { \"k\" : \"v\" } ] \r\n\t"), true},
      {"the deep value ends before the key", Nest(kDeep, "1") + R"(,"y":[1,2])", true},
      {"unclosed", std::string(kDeep, '['), false},
      {"closed by the wrong bracket", std::string(kDeep, '[') + "}" + std::string(kDeep - 1, ']'),
       false},
      {"closed once too often", std::string(kDeep, '[') + std::string(kDeep + 1, ']'), false},
      {"a trailing comma", Nest(kDeep, "[1,]"), false},
      {"a leading comma", Nest(kDeep, "[,1]"), false},
      {"a missing comma", Nest(kDeep, "[1 2]"), false},
      {"a trailing comma in an object", Nest(kDeep, R"({"a":1,})"), false},
      {"a key that is not a string", Nest(kDeep, "{1:2}"), false},
      {"a missing colon", Nest(kDeep, R"({"a" 1})"), false},
      {"a cut literal", Nest(kDeep, "[tru]"), false},
      {"a literal run on", Nest(kDeep, "[nullx]"), false},
      {"a bare minus", Nest(kDeep, "[-]"), false},
      {"a leading zero", Nest(kDeep, "[01]"), false},
      {"a fraction without digits", Nest(kDeep, "[1.]"), false},
      {"an exponent without digits", Nest(kDeep, "[1e+]"), false},
      {"a raw control character in a string", Nest(kDeep, "[\"a\x01\"]"), false},
      {"an unknown escape", Nest(kDeep, R"(["\q"])"), false},
      {"a bad \\u escape", Nest(kDeep, R"(["\u12G4"])"), false},
      {"a comment", Nest(kDeep, "[/* no */1]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value sits under "x" before "token", so success needs the whole value skipped and the
    // token still read after it.
    const std::string body = R"({"x":)" + c.value + R"(,"token":"t"})";
    // Reads of 1 and 7 bytes and of the whole body put every split point inside the deep value.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, body.size()}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      exchangeResponse r;
      const bool ok = !FirstValue(body, chunk, r);
      EXPECT_EQ(ok, c.ok);
      if (ok) {
        // On success the token must still come out as "t" after the deep value.
        EXPECT_EQ(r.Token, "t");
      }
      listWorkspacesPage page;
      // The same value under an ignored key of a list item must get the same verdict from the
      // whole-document decoder.
      EXPECT_EQ(!json::DecodeDocument(R"({"items":[{"id":"a","x":)" + c.value + "}]}",
                                      FieldsOf(page), chunk),
                c.ok);
    }
  }
}

}  // namespace
}  // namespace tovane::brellix
