// XDR (RFC 4506): big-endian 32- and 64-bit integers, booleans as 32-bit 0/1, variable-length
// opaque data as a 32-bit length, the bytes and zero padding to a multiple of four.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nfs::xdr {

// Appends XDR items to a byte string.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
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

// Big-endian integers at a place in a buffer.
void PutU32(char* p, std::uint32_t v);
std::uint32_t GetU32(const char* p);
std::uint64_t GetU64(const char* p);

}  // namespace nfs::xdr
