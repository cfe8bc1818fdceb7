// XDR (RFC 4506): big-endian 32- and 64-bit integers, booleans as 32-bit 0/1, variable-length
// opaque data as a 32-bit length, the bytes and zero padding to a multiple of four.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nfs::xdr {

// Big-endian integers at a place in a buffer.
inline void PutU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
inline void PutU64(char* p, std::uint64_t v) {
  PutU32(p, static_cast<std::uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint32_t GetU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
inline std::uint64_t GetU64(const char* p) { return std::uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }

// Appends XDR items to a byte string. The integer writers are inline: a listing reply is
// mostly integers.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void U32(std::uint32_t v) {
    char b[4];
    PutU32(b, v);
    out_.append(b, 4);
  }
  void U64(std::uint64_t v) {
    char b[8];
    PutU64(b, v);
    out_.append(b, 8);
  }
  void Bool(bool v) { U32(v ? 1 : 0); }
  // Length, bytes, padding.
  void Opaque(std::string_view bytes);
  // Bytes and padding, no length (fixed-length opaque).
  void Fixed(std::string_view bytes);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Reads XDR items from bytes it does not own. A failed read (too few bytes, a length above the
// given limit, a boolean other than 0 or 1) makes every later read fail too, so a decoder checks
// ok() once after a run of reads. Opaque items are views into the input: nothing is allocated
// from a length the peer sent.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  bool U32(std::uint32_t& v);
  bool U64(std::uint64_t& v);
  bool Bool(bool& v);
  bool Opaque(std::string_view& v, std::uint32_t maxLength = UINT32_MAX);
  bool Fixed(std::string_view& v, std::size_t length);

  bool ok() const { return ok_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  bool take(std::size_t n, std::string_view& v);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Padding after n bytes of opaque data.
inline std::size_t Pad(std::size_t n) { return (4 - n % 4) % 4; }

}  // namespace nfs::xdr
