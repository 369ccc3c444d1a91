#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <string>

#include "base/limits.h"

namespace tovane::http::detail {
namespace {

/// `plain` as one gzip member, by zlib.
std::string Gzip(const std::string& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

/// Reads of `coded`, `step` bytes at a time, then EndOfInput().
RawRead From(const std::string& coded, std::size_t step = 7) {
  return [coded, step, pos = std::size_t{0}](std::string& out, std::size_t max) mutable {
    if (pos == coded.size()) return EndOfInput();
    const std::size_t n = std::min({step, max, coded.size() - pos});
    out.append(coded, pos, n);
    pos += n;
    return Error();
  };
}

/// Everything the decoder hands out, and how it ended.
std::pair<std::string, Error> DecodeAll(const RawRead& read) {
  GzipDecoder gzip;
  std::string out;
  Error err;
  while (!(err = gzip.Read(read, out, 100))) {
  }
  return {out, err};
}

// A body decodes whole, member after member; what is not gzip, or is cut
// short, fails with its own text.
TEST(Gzip, DecodesWholeMembersAndNamesWhatIsWrong) {
  const std::string member = Gzip("{\"token\":\"t\"}");
  std::string bad_crc = member;
  bad_crc[bad_crc.size() - 5] ^= 1;  // the CRC-32 of the trailer
  struct Case {
    const char* name;
    std::string coded;
    std::string decoded;
    std::string failure;  // "" when it ends with EndOfInput()
  };
  const Case cases[] = {
      {"one member", member, "{\"token\":\"t\"}", ""},
      {"two members", member + Gzip("[]"), "{\"token\":\"t\"}[]", ""},
      {"an empty body", "", "", ""},
      {"not gzip at all", "{\"token\":\"t\"}", "", "gzip: incorrect header check"},
      {"a member cut short", member.substr(0, member.size() - 4), "{\"token\":\"t\"}",
       "unexpected EOF"},
      {"a wrong checksum", bad_crc, "{\"token\":\"t\"}", "gzip: incorrect data check"},
      {"a block of no known type", member.substr(0, 10) + "\xff\xff\xff", "",
       "gzip: invalid block type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [decoded, err] = DecodeAll(From(c.coded));
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(err == EndOfInput() ? "" : err.Text(), c.failure);
  }
}

// A read failure of the coded body is the decoder's failure, as it came.
TEST(Gzip, AReadFailureIsPassedOn) {
  GzipDecoder gzip;
  std::string out;
  const Error err =
      gzip.Read([](std::string&, std::size_t) { return NewError("unexpected EOF"); }, out, 100);
  EXPECT_EQ(err.Text(), "unexpected EOF");
}

// A body that inflates a thousandfold (a "gzip bomb") is handed out no more
// than ByteLimits::body_step at a time, however much the reader asks for.
TEST(Gzip, NoReadHandsOutMoreThanOneStep) {
  const std::string coded = Gzip(std::string(16 * 1024 * 1024, '0'));
  ASSERT_LT(coded.size(), 64 * 1024u);
  GzipDecoder gzip;
  const RawRead read = From(coded, coded.size());
  std::size_t total = 0;
  for (;;) {
    std::string out;
    const Error err = gzip.Read(read, out, std::numeric_limits<std::size_t>::max() / 2);
    if (err) break;
    ASSERT_LE(out.size(), kByteLimits.body_step);
    total += out.size();
  }
  EXPECT_EQ(total, 16u * 1024 * 1024);
}

}  // namespace
}  // namespace tovane::http::detail
