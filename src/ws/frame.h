#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tovane::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

/// Longest client frame header: 2 + 8 bytes of length + 4 bytes of mask key.
constexpr std::size_t kMaxClientHeader = 14;
/// Longest control frame payload.
constexpr std::size_t kMaxControlPayload = 125;
/// Close statuses with a meaning of their own.
constexpr int kStatusNormal = 1000;
constexpr int kStatusGoingAway = 1001;
constexpr int kStatusProtocolError = 1002;
constexpr int kStatusNoStatus = 1005;

using MaskKey = std::array<std::uint8_t, 4>;

/// Length of the header of a masked frame carrying `payload_len` bytes.
std::size_t ClientHeaderSize(std::uint64_t payload_len);

/// Writes the header of a final, masked frame into `out` (at least
/// ClientHeaderSize bytes); returns its length.
std::size_t EncodeClientHeader(Opcode op, std::uint64_t payload_len, const MaskKey& key,
                               std::uint8_t* out);

/// XORs `data` with `key`, starting at byte `phase` of the key. Works a word
/// at a time: this runs over every byte sent.
void ApplyMask(std::span<char> data, const MaskKey& key, std::size_t phase = 0);

/// A frame header as received.
struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, RSV1 highest
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  MaskKey key{};
  std::size_t size = 0;  // bytes the header took
};

/// Parses a header at the front of `data`. nullopt: more bytes are needed.
/// Reports malformed lengths through `error` (and returns a header anyway).
std::optional<FrameHeader> ParseHeader(std::span<const char> data, std::string& error);

/// A parsed close payload.
struct ClosePayload {
  int code = kStatusNoStatus;
  std::string reason;
};

/// Parses a close frame's payload; an empty payload means no status (1005).
/// Returns false with `error` set for a payload of one byte or a bad status.
bool ParseClosePayload(std::span<const char> payload, ClosePayload& out, std::string& error);

/// The payload of a close frame for `code` and `reason` (reason cut to fit);
/// empty for kStatusNoStatus.
std::string EncodeClosePayload(int code, std::string_view reason);

}  // namespace tovane::ws
