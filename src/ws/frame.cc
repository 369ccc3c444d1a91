/*
 * Encodes and decodes the frame pieces a client needs: masked outgoing headers, the XOR mask,
 * incoming header parsing and close-frame payloads. The functions keep no state; ParseHeader and
 * ParseClosePayload report problems through an out-string.
 */
#include "ws/frame.h"

#include <cstring>

namespace tovane::ws {
namespace {

/// Longest close reason that fits a control frame after the status.
constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

/// Whether `code` may appear in a close frame on the wire.
bool ValidCloseCode(int code) {
  // Accepted statuses are 1000–1003, 1007–1014 and 3000–4999, so 1004, 1005, 1006, 1015, anything
  // below 1000 and anything from 1015 to 2999 is rejected.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

}  // namespace

std::size_t ClientHeaderSize(std::uint64_t payload_len) {
  // For example 125 gives 6 bytes, 126 gives 8 and 65536 gives 14; the trailing 4 is the mask key
  // every client frame carries.
  const std::size_t len_bytes = payload_len < 126 ? 0 : payload_len <= 0xFFFF ? 2 : 8;
  return 2 + len_bytes + 4;
}

std::size_t EncodeClientHeader(Opcode op, std::uint64_t payload_len, const MaskKey& key,
                               std::uint8_t* out) {
  std::size_t i = 0;
  // FIN is always set, so each frame sent is a whole message; the second byte's top bit marks the
  // frame as masked.
  out[i++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (payload_len < 126) {
    out[i++] = static_cast<std::uint8_t>(0x80 | payload_len);
  } else if (payload_len <= 0xFFFF) {
    out[i++] = 0x80 | 126;
    out[i++] = static_cast<std::uint8_t>(payload_len >> 8);
    out[i++] = static_cast<std::uint8_t>(payload_len);
  } else {
    out[i++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[i++] = static_cast<std::uint8_t>(payload_len >> shift);
    }
  }
  std::memcpy(out + i, key.data(), key.size());
  return i + key.size();
}

void ApplyMask(std::span<char> data, const MaskKey& key, std::size_t phase) {
  // Rotate the key so that byte 0 of `data` meets key[phase % 4].
  std::uint8_t k[8];
  // Eight key bytes cover a whole word, and since 8 is a multiple of 4 the phase lines up again at
  // each word; with phase 1, k holds key[1], key[2], key[3], key[0] twice.
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, k, sizeof wide);
  char* p = data.data();
  std::size_t n = data.size();
  // memcpy keeps the word loads aligned-agnostic; compilers turn it into
  // plain (and vectorised) loads.
  while (n >= sizeof wide) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // The word and the key pattern are both copied byte for byte, so the XOR works byte-wise
    // whatever the machine's byte order.
    w ^= wide;
    std::memcpy(p, &w, sizeof w);
    p += sizeof w;
    n -= sizeof w;
  }
  // The tail of under 8 bytes keeps using k, which continues the rotated pattern from where the
  // last word ended.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i]);
}

std::optional<FrameHeader> ParseHeader(std::span<const char> data, std::string& error) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  if (data.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (b[0] & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((b[0] >> 4) & 0x7);
  h.opcode = b[0] & 0x0F;
  h.masked = (b[1] & 0x80) != 0;
  const std::uint8_t len7 = b[1] & 0x7F;
  // need counts the extended length and the mask key, so a header is parsed only once all of it is
  // present.
  std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  if (data.size() < need) return std::nullopt;
  std::size_t i = 2;
  if (len7 == 126) {
    h.length = (std::uint64_t{b[2]} << 8) | b[3];
    i += 2;
  } else if (len7 == 127) {
    for (int k = 0; k < 8; ++k) h.length = (h.length << 8) | b[i + k];
    i += 8;
    // The header is still returned; the caller must check error.
    if (h.length >> 63) error = "frame length has its most significant bit set";
  } else {
    h.length = len7;
  }
  if (h.masked) {
    std::memcpy(h.key.data(), b + i, 4);
    i += 4;
  }
  h.size = i;
  return h;
}

bool ParseClosePayload(std::span<const char> payload, ClosePayload& out, std::string& error) {
  // Reset first so that an empty payload yields code 1005 and no stale reason.
  out = ClosePayload{};
  if (payload.empty()) return true;
  if (payload.size() == 1) {
    error = "close frame payload of 1 byte";
    return false;
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(payload.data());
  out.code = (b[0] << 8) | b[1];
  if (!ValidCloseCode(out.code)) {
    error = "invalid status code " + std::to_string(out.code) + " in close frame";
    return false;
  }
  out.reason.assign(payload.data() + 2, payload.size() - 2);
  return true;
}

std::string EncodeClosePayload(int code, std::string_view reason) {
  if (code == kStatusNoStatus) return {};
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  // The reason is cut to 123 bytes, so the payload stays within 125.
  out.append(reason.substr(0, kMaxCloseReason));
  return out;
}

}  // namespace tovane::ws
