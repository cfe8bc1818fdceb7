// The Snappy framing format: a stream of chunks, each holding up to 64 KiB of data compressed
// with Snappy (or stored when that does not pay), with a masked CRC-32C of the data, after a
// stream identifier chunk. Files named ".sz" hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace filemanager {

// CRC-32C (Castagnoli) of data, continuing from crc.
std::uint32_t Crc32c(std::string_view data, std::uint32_t crc = 0);

// Encodes a byte stream in the framing format, appending the encoded bytes to the output string
// each call is given. Not thread-safe.
class SnappyFramer {
 public:
  // Takes data; every full 64 KiB of it goes to out as a chunk (after the stream identifier,
  // before the first one).
  void Write(std::string_view data, std::string& out);
  // Appends what is still held as a last, shorter chunk (and the stream identifier, for an empty
  // stream).
  void Flush(std::string& out);

 private:
  void emit(std::string_view data, std::string& out);

  bool started_ = false;
  std::string pending_;
  std::string compressed_;
};

}  // namespace filemanager
