// The 12-byte header of a multiplexer frame (see mux.h for the layout).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace proxy {

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr std::uint16_t kFlagSYN = 1;
inline constexpr std::uint16_t kFlagACK = 2;
inline constexpr std::uint16_t kFlagFIN = 4;
inline constexpr std::uint16_t kFlagRST = 8;

inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this receive window in each direction; a larger one is granted by
// window updates.
inline constexpr std::uint32_t kInitialWindow = 262144;

struct FrameHeader {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  std::array<unsigned char, kHeaderSize> Encode() const;
  // The header in `bytes`, or nullopt when its version is not 0 or its type is unknown.
  static std::optional<FrameHeader> Decode(const std::array<unsigned char, kHeaderSize>& bytes);
};

}  // namespace proxy
