/*
 * Checks the encoder against exact bytes, the decoder against the encoder's output, and the
 * decoder's refusal of malformed input.
 */
#include "nfs/xdr.h"

#include <gtest/gtest.h>

#include <string>

namespace nfs::xdr {
namespace {

TEST(Xdr, EncodesBigEndianWithPadding) {
  std::string out;
  Encoder e(out);
  e.U32(0x01020304);
  e.U64(0x0506070809101112ull);
  e.Bool(true);
  e.Opaque("abcde");
  e.Fixed("xy");
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end: 4 + 8
  // + 4 + (4 + 5 + 3) + (2 + 2) = 32.
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x10\x11\x12"
                             "\0\0\0\x01"
                             "\0\0\0\x05"
                             "abcde\0\0\0"
                             "xy\0\0",
                             32));
}

TEST(Xdr, DecodesWhatItEncodes) {
  std::string out;
  Encoder e(out);
  e.U32(7);
  e.U64(UINT64_MAX);
  e.Bool(false);
  e.Opaque(std::string(300, 'n'));
  Decoder d(out);
  std::uint32_t a = 0;
  std::uint64_t b = 0;
  bool c = true;
  std::string_view s;
  ASSERT_TRUE(d.U32(a) && d.U64(b) && d.Bool(c) && d.Opaque(s));
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, UINT64_MAX);
  EXPECT_FALSE(c);
  EXPECT_EQ(s, std::string(300, 'n'));
  // Nothing left over shows that both sides agree on every item's size; 300 bytes need no padding.
  EXPECT_EQ(d.remaining(), 0u);
}

// Malformed input fails, and the failure sticks for every later read.
TEST(Xdr, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    bool (*read)(Decoder&);
  };
  // Length and text are separate literals because a hex escape takes every hex digit after it, so
  // "\x09abcd" would be one escape.
  const Case cases[] = {
      {"short integer", std::string("\0\0\0", 3), [](Decoder& d) { std::uint32_t v; return d.U32(v); }},
      {"short hyper", std::string(7, '\0'), [](Decoder& d) { std::uint64_t v; return d.U64(v); }},
      {"boolean 2", std::string("\0\0\0\x02", 4), [](Decoder& d) { bool v; return d.Bool(v); }},
      {"length past the end", std::string("\0\0\0\x09" "abcd", 8),
       [](Decoder& d) { std::string_view v; return d.Opaque(v); }},
      {"absurd length", std::string("\x7f\xff\xff\xff" "abcd", 8),
       [](Decoder& d) { std::string_view v; return d.Opaque(v); }},
      {"padding missing", std::string("\0\0\0\x01" "a", 5),
       [](Decoder& d) { std::string_view v; return d.Opaque(v); }},
      {"over the limit", std::string("\0\0\0\x05" "abcde\0\0\0", 12),
       [](Decoder& d) { std::string_view v; return d.Opaque(v, 4); }},
  };
  for (const auto& c : cases) {
    Decoder d(c.input);
    EXPECT_FALSE(c.read(d)) << c.name;
    EXPECT_FALSE(d.ok()) << c.name;
    std::uint32_t v;
    // After "length past the end" the four bytes "abcd" are still unread, so this read would
    // succeed if the failure did not stick.
    EXPECT_FALSE(d.U32(v)) << c.name;
  }
}

}  // namespace
}  // namespace nfs::xdr
