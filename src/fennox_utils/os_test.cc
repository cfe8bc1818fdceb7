/*
 * Checks random credentials, hiding files by renaming, and building a TLS configuration from files
 * on disk. The tests share no state: those that need files create them in a temporary directory of
 * their own.
 */
#include "fennox_utils/os.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fennox_utils/certkey.h"
#include "fennox_utils/rand.h"
#include "testing/util.h"

namespace fennox_utils {
namespace {

namespace fs = std::filesystem;

TEST(Os, GenRandUserPass) {
  auto up = GenRandUserPass(32);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->user.size(), 32u);
  EXPECT_EQ(up->password.size(), 32u);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : up->user + up->password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // Two draws of 32 characters from 62 match with a chance of 1 in 62^32, so a failure here means
  // the source repeats.
  EXPECT_NE(up->user, GenRandUserPass(32)->user);
}

TEST(Os, HideFile) {
  core::testing::TempDir dir;
  std::ofstream(dir.path() + "/.stignore") << "x";
  std::ofstream(dir.path() + "/notes") << "y";
  // The name already starts with a dot, so the call succeeds and the file stays where it is.
  EXPECT_TRUE(HideFile(dir.path() + "/.stignore"));
  EXPECT_TRUE(fs::exists(dir.path() + "/.stignore"));
  EXPECT_TRUE(HideFile(dir.path() + "/notes"));
  EXPECT_TRUE(fs::exists(dir.path() + "/.notes"));
  EXPECT_FALSE(fs::exists(dir.path() + "/notes"));
  auto missing = HideFile(dir.path() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsKind(core::ErrorKind::kNotExist));
}

TEST(Os, TlsConfigKeepsTheFilesAndNamesTheProtocol) {
  core::testing::TempDir dir;
  std::ofstream(dir.path() + "/ca.pem") << "CA";
  core::DeploymentSettings settings;
  settings.p2pCa = dir.path() + "/ca.pem";
  // This file is never created, so the certificate field below must come out empty while the CA is
  // still loaded.
  settings.p2pCert = dir.path() + "/absent.pem";
  TlsConfig config = NewTlsConfig(settings);  // a missing part is logged, not fatal
  EXPECT_EQ(config.RootCaPem, "CA");
  EXPECT_EQ(config.ProxyClientCertPem, "");
  EXPECT_EQ(config.NextProtos, std::vector<std::string>{"fennox p2p peer"});
  EXPECT_EQ(GOOS(), "linux");
}

}  // namespace
}  // namespace fennox_utils
