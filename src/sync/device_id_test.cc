/*
 * Tests the text form of device ids in both directions and the loading of an id from a certificate
 * and key. One known pair of digest and text anchors the conversions, and the parser tests derive
 * their accepted and refused variants from that text. The loading tests create real certificates
 * with the syncthing and openssl command-line tools in temporary directories.
 */
#include "sync/device_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testing/util.h"

namespace sync_engine {
namespace {

using core::testing::Shell;
using core::testing::TempDir;

// Expects 64 hex digits, two for each byte, so the leading "fb" becomes 251.
DeviceID fromHex(std::string_view hex) {
  DeviceID id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

// A certificate digest and the text the engine printed for it.
constexpr char kDigest[] = "fbaf85005291874b2f3f6f710bc988daea0dac785ff8eddf5f1452cebb5307ad";
constexpr char kText[] = "7OXYKAC-SSGDUWM-LZ7N5YQ-XSMI3LI-VA3LDYL-74O3X2A-7CRJM5O-2TA6WQC";

TEST(DeviceIDTest, TextFormOfKnownDigest) {
  EXPECT_EQ(DeviceIDString(fromHex(kDigest)), kText);
  DeviceID zero{};
  // All-zero groups have a Luhn sum of 0, so their check characters are A as well.
  EXPECT_EQ(DeviceIDString(zero), "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA");
}

TEST(DeviceIDTest, ParsesTheFormsTheEngineAccepts) {
  std::string lower = kText;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  std::string plain;  // without dashes and check characters
  for (std::size_t i = 0, n = 0; i < std::string_view(kText).size(); ++i) {
    if (kText[i] == '-') continue;
    // n counts characters without the dashes. Dropping every 14th removes the four check
    // characters and leaves the 52-character form.
    if (++n % 14 != 0) plain.push_back(kText[i]);
  }
  std::string digitsForLetters = kText;  // O and I may be written 0 and 1
  std::replace(digitsForLetters.begin(), digitsForLetters.end(), 'O', '0');
  std::replace(digitsForLetters.begin(), digitsForLetters.end(), 'I', '1');
  for (const std::string& text : {std::string(kText), lower, plain, digitsForLetters,
                                  std::string("7OXYKAC SSGDUWM LZ7N5YQ XSMI3LI VA3LDYL 74O3X2A 7CRJM5O 2TA6WQC")}) {
    SCOPED_TRACE(text);
    auto id = ParseDeviceID(text);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(*id, fromHex(kDigest));
  }
}

TEST(DeviceIDTest, RefusesMalformedIds) {
  std::string wrongCheck = kText;
  wrongCheck[14] = 'N';  // the first group's check character is M
  // The remaining cases fail on length or on a character. The appended A makes 57 characters, and
  // cutting the text to 60 leaves 53 once its seven dashes are dropped, while only 52 and 56 are
  // accepted.
  for (const std::string& text : {wrongCheck, std::string(""), std::string("not-a-device-id"),
                                  std::string(kText) + "A", std::string(kText).substr(0, 60),
                                  std::string(kText).replace(3, 1, "!")}) {
    SCOPED_TRACE(text);
    auto id = ParseDeviceID(text);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().IsKind(core::ErrorKind::kInvalid));
  }
}

// The engine's own view of a home it generated matches ours.
TEST(DeviceIDTest, MatchesWhatTheEnginePrints) {
  // The shell prints nothing for an unknown command, so an empty result means there is no engine
  // to compare with.
  if (Shell("command -v syncthing").empty()) GTEST_SKIP() << "syncthing is not installed";
  TempDir dir;
  std::string home = dir.path() + "/home";
  // Writes the cert.pem and key.pem that LoadDeviceID reads below.
  Shell("syncthing -generate=" + home + " >/dev/null 2>&1");
  std::string printed = Shell("syncthing -home=" + home + " -device-id");
  while (!printed.empty() && std::isspace(static_cast<unsigned char>(printed.back()))) printed.pop_back();
  auto id = LoadDeviceID(home + "/cert.pem", home + "/key.pem");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(DeviceIDString(*id), printed);
}

TEST(DeviceIDTest, LoadRefusesMissingAndMismatchedKeys) {
  TempDir dir;
  std::string a = dir.path() + "/a", b = dir.path() + "/b";
  for (const std::string& d : {a, b}) {
    // Both pairs use the same curve, so the mismatch below comes from the key's value and not from
    // its type.
    Shell("mkdir -p " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
          "-nodes -days 1 -subj /CN=x -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null");
  }
  EXPECT_TRUE(LoadDeviceID(a + "/cert.pem", a + "/key.pem").has_value());
  auto mismatched = LoadDeviceID(a + "/cert.pem", b + "/key.pem");
  ASSERT_FALSE(mismatched.has_value());
  // The key file is valid here, so the error can come only from the certificate path.
  auto missing = LoadDeviceID(dir.path() + "/none.pem", a + "/key.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(core::ErrNotExist));
  std::ofstream(dir.path() + "/junk.pem") << "not a certificate";
  // The file opens but holds no PEM block, so this reaches the certificate reader's failure and
  // not the one for opening.
  EXPECT_FALSE(LoadDeviceID(dir.path() + "/junk.pem", a + "/key.pem").has_value());
}

}  // namespace
}  // namespace sync_engine
