/*
 * Decodes a gzip-coded body through zlib as it is read, pulling coded bytes on demand through the
 * caller's `read` callback. State holds the inflate stream, one buffer of coded bytes and how far
 * into it inflate has got. Each Read call inflates until at least one decoded byte comes out. A
 * new member begins with an inflateReset, so members that follow one another decode as one body.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>

#include "base/limits.h"

namespace tovane::http::detail {
namespace {

/// Coded bytes asked for at a time.
constexpr std::size_t kCodedStepBytes = 16 * 1024;
/// windowBits for inflateInit2: the largest window, gzip wrapping only.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

struct GzipDecoder::State {
  z_stream z{};
  bool ready = false;      // inflateInit2 succeeded
  bool in_member = false;  // a member has begun and not ended
  bool coded_end = false;  // `read` said EndOfInput
  std::string in;
  std::size_t pos = 0;

  ~State() {
    if (ready) inflateEnd(&z);
  }

  Error Failure() const {
    return NewError(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
  }
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}
GzipDecoder::~GzipDecoder() = default;

Error GzipDecoder::Read(const RawRead& read, std::string& out, std::size_t max) {
  State& s = *state_;
  if (!s.ready) {
    if (inflateInit2(&s.z, kGzipWindowBits) != Z_OK) return s.Failure();
    s.ready = true;
  }
  // Capping each call at body_step keeps a body with a huge inflate ratio from filling `out` in
  // one call.
  max = std::min(max, kByteLimits.body_step);
  const std::size_t old = out.size();
  out.resize(old + max);
  std::size_t produced = 0;
  // `out` was grown by `max` ahead of time, so every exit trims it back to what inflate actually
  // wrote.
  auto done = [&](Error e) {
    out.resize(old + produced);
    return e;
  };
  while (produced == 0) {
    if (s.pos == s.in.size() && !s.coded_end) {
      s.in.clear();
      s.pos = 0;
      const Error err = read(s.in, kCodedStepBytes);
      if (err == EndOfInput()) {
        s.coded_end = true;
      } else if (err) {
        return done(err);
      }
    }
    // If the coded body ends between members, that is a clean end, so an empty body yields
    // EndOfInput; if it ends inside a member, the member was cut short.
    if (s.pos == s.in.size() && s.coded_end) {
      return done(s.in_member ? NewError("unexpected EOF") : EndOfInput());
    }
    if (s.pos == s.in.size()) continue;
    if (!s.in_member) {
      inflateReset(&s.z);
      s.in_member = true;
    }
    s.z.next_in = reinterpret_cast<Bytef*>(s.in.data() + s.pos);
    s.z.avail_in = static_cast<uInt>(s.in.size() - s.pos);
    s.z.next_out = reinterpret_cast<Bytef*>(out.data() + old + produced);
    s.z.avail_out = static_cast<uInt>(max - produced);
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    // The new position is derived from what inflate left unconsumed.
    s.pos = s.in.size() - s.z.avail_in;
    produced = max - s.z.avail_out;
    // On Z_STREAM_END, any bytes after the trailer start the next member on the next round.
    if (rc == Z_STREAM_END) {
      s.in_member = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return done(s.Failure());
    }
  }
  return done({});
}

}  // namespace tovane::http::detail
