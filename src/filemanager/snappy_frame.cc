#include "filemanager/snappy_frame.h"

#include <snappy.h>

#include <array>

namespace filemanager {
namespace {

// Uncompressed data in one chunk, at most.
constexpr std::size_t kChunkData = 64 * 1024;
constexpr char kStreamIdentifier[] = "\xff\x06\x00\x00sNaPpY";
constexpr unsigned char kCompressedChunk = 0x00;
constexpr unsigned char kUncompressedChunk = 0x01;

const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// The checksum a chunk carries: the CRC rotated and offset, so that the CRC of data holding
// CRCs stays well distributed.
std::uint32_t maskedCrc(std::string_view data) {
  std::uint32_t crc = Crc32c(data);
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

void putLittle(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::uint32_t Crc32c(std::string_view data, std::uint32_t crc) {
  const auto& table = crcTable();
  crc = ~crc;
  for (unsigned char c : data) crc = table[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void SnappyFramer::Write(std::string_view data, std::string& out) {
  if (pending_.empty()) {
    while (data.size() >= kChunkData) {
      emit(data.substr(0, kChunkData), out);
      data.remove_prefix(kChunkData);
    }
  }
  while (!data.empty()) {
    std::size_t take = std::min(kChunkData - pending_.size(), data.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() == kChunkData) {
      emit(pending_, out);
      pending_.clear();
    }
  }
}

void SnappyFramer::Flush(std::string& out) {
  if (!started_ || !pending_.empty()) emit(pending_, out);
  pending_.clear();
}

void SnappyFramer::emit(std::string_view data, std::string& out) {
  if (!started_) {
    out.append(kStreamIdentifier, sizeof kStreamIdentifier - 1);
    started_ = true;
    if (data.empty()) return;
  }
  snappy::Compress(data.data(), data.size(), &compressed_);
  // Stored as it is when compression saves less than an eighth.
  bool stored = compressed_.size() >= data.size() - data.size() / 8;
  std::string_view body = stored ? data : std::string_view(compressed_);
  out.push_back(static_cast<char>(stored ? kUncompressedChunk : kCompressedChunk));
  putLittle(out, static_cast<std::uint32_t>(body.size() + 4), 3);
  putLittle(out, maskedCrc(data), 4);
  out.append(body);
}

}  // namespace filemanager
