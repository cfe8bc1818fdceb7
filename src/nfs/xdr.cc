/*
 * Reads and writes XDR items; the Decoder's reads go through take, which alone moves the position
 * and fails without moving it once ok_ is false.
 */
#include "nfs/xdr.h"

namespace nfs::xdr {

void Encoder::Opaque(std::string_view bytes) {
  U32(static_cast<std::uint32_t>(bytes.size()));
  Fixed(bytes);
}

void Encoder::Fixed(std::string_view bytes) {
  out_.append(bytes);
  if (std::size_t pad = Pad(bytes.size())) out_.append(pad, '\0');
}

bool Decoder::take(std::size_t n, std::string_view& v) {
  // Comparing n with what is left, not pos_ + n with the size, keeps a huge length from wrapping
  // the sum.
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
  // A five-byte item must have three more bytes here, or the read fails although v is already set.
  return take(Pad(length), pad);
}

}  // namespace nfs::xdr
