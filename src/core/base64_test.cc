/*
 * Checks EncodeBase64 on fixed inputs for padding, alphabet and unbroken output.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Base64, IsStandardPaddedAndOnOneLine) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const Case& c : cases) EXPECT_EQ(EncodeBase64(c.bytes), c.want) << c.bytes;
  std::string long64 = EncodeBase64(std::string(300, 'x'));
  // 300 bytes are 100 groups of three, four characters each: 400, with no padding.
  EXPECT_EQ(long64.size(), 400u);
  EXPECT_EQ(long64.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace core
