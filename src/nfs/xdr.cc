#include "nfs/xdr.h"

namespace nfs::xdr {

void PutU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint32_t GetU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t GetU64(const char* p) { return std::uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }

void Encoder::U32(std::uint32_t v) {
  char b[4];
  PutU32(b, v);
  out_.append(b, 4);
}

void Encoder::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  U32(static_cast<std::uint32_t>(v));
}

void Encoder::Opaque(std::string_view bytes) {
  U32(static_cast<std::uint32_t>(bytes.size()));
  Fixed(bytes);
}

void Encoder::Fixed(std::string_view bytes) {
  out_.append(bytes);
  out_.append(Pad(bytes.size()), '\0');
}

bool Decoder::take(std::size_t n, std::string_view& v) {
  if (!ok_ || n > remaining()) return ok_ = false;
  v = in_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Decoder::U32(std::uint32_t& v) {
  std::string_view b;
  if (!take(4, b)) return false;
  v = GetU32(b.data());
  return true;
}

bool Decoder::U64(std::uint64_t& v) {
  std::string_view b;
  if (!take(8, b)) return false;
  v = GetU64(b.data());
  return true;
}

bool Decoder::Bool(bool& v) {
  std::uint32_t n = 0;
  if (!U32(n)) return false;
  if (n > 1) return ok_ = false;
  v = n == 1;
  return true;
}

bool Decoder::Opaque(std::string_view& v, std::uint32_t maxLength) {
  std::uint32_t n = 0;
  if (!U32(n)) return false;
  if (n > maxLength) return ok_ = false;
  return Fixed(v, n);
}

bool Decoder::Fixed(std::string_view& v, std::size_t length) {
  if (!take(length, v)) return false;
  std::string_view pad;
  return take(Pad(length), pad);
}

}  // namespace nfs::xdr
