/*
 * Pins down the text form of version 4 UUIDs from two sides: fixed byte arrays show which bits the
 * formatter forces, and a thousand generated ids are checked for shape and uniqueness.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace core {
namespace {

// 8-4-4-4-12 lower-case hex with version 4 and the RFC 4122 variant.
bool isUuidV4Text(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a hyphen out of place and a missing one.
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(UuidTest, FormatSetsVersionAndVariant) {
  std::array<std::uint8_t, 16> zeros{}, ones;
  ones.fill(0xff);
  EXPECT_EQ(FormatUuidV4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(FormatUuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // The bytes run 0x00, 0x11 up to 0xff. Byte 6 turns from 0x66 into 0x46, while byte 8 stays 0x88
  // because its top bits are already 10.
  std::array<std::uint8_t, 16> seq;
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(FormatUuidV4(seq), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(UuidTest, NewUuidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewUuid();
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(isUuidV4Text(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace core
