/*
 * Checks the conversions between stat data, wire records and time points, with no file system
 * involved. The info helper makes up a stat result for ToFileAttribute, and sattr encodes a
 * request for ReadSetFileAttributes to decode. Both directions run through the xdr classes on
 * strings in memory.
 */
#include "nfs/attributes.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace nfs {
namespace {

// The numbers differ from one another, so a record field filled from the wrong stat member shows
// up in the checks.
FileInfo info(mode_t mode) {
  FileInfo i;
  i.st.st_mode = mode;
  i.st.st_nlink = 3;
  i.st.st_uid = 1000;
  i.st.st_gid = 100;
  i.st.st_size = 42;
  i.st.st_ino = 77;
  i.st.st_mtim = {1, 500'000'000};
  return i;
}

TEST(Attributes, TypesModesAndTimes) {
  struct Case {
    mode_t mode;
    std::uint32_t type, perm;
  };
  // The last two cases show that the special bits survive: 04755 carries set-user-ID, and 03700
  // carries set-group-ID and sticky.
  for (auto c : {Case{S_IFDIR | 0755, kTypeDirectory, 0755}, Case{S_IFLNK | 0777, kTypeSymlink, 0777},
                 Case{S_IFCHR | 0600, kTypeCharacter, 0600}, Case{S_IFBLK | 0600, kTypeBlock, 0600},
                 Case{S_IFSOCK | 0755, kTypeSocket, 0755}, Case{S_IFIFO | 0644, kTypeFifo, 0644},
                 Case{S_IFREG | 04755, kTypeRegular, 04755},
                 Case{S_IFREG | 03700, kTypeRegular, 03700}}) {
    FileAttribute a = ToFileAttribute(info(c.mode));
    EXPECT_EQ(a.type, c.type) << std::oct << c.mode;
    EXPECT_EQ(a.mode, c.perm) << std::oct << c.mode;
  }
  FileAttribute a = ToFileAttribute(info(S_IFREG | 0644));
  EXPECT_EQ(a.nlink, 3u);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.size, 42u);
  EXPECT_EQ(a.used, 42u);
  EXPECT_EQ(a.fileid, 77u);
  for (const FileTime& t : {a.atime, a.mtime, a.ctime}) {
    EXPECT_EQ(t, (FileTime{1, 500'000'000}));
  }
  FileInfo dev = info(S_IFCHR | 0600);
  dev.st.st_rdev = static_cast<dev_t>((3u << 24) | 7u);
  FileAttribute d = ToFileAttribute(dev);
  EXPECT_EQ(d.specMajor, 3u);
  EXPECT_EQ(d.specMinor, 7u);

  std::string out;
  xdr::Encoder e(out);
  a.Encode(e);
  EXPECT_EQ(out.size(), 84u);  // fattr3
}

TEST(Attributes, TimeConversions) {
  // The extra 1'000'000'000 ns carry into the seconds, so both sides are 3.5 s after the epoch.
  EXPECT_EQ((FileTime{2, 1'500'000'000}).Native(),
            FileTime(3, 500'000'000).Native());
  FileTime t = ToNFSTime(FileTime{5, 7}.Native());
  EXPECT_TRUE(t.EqualTimespec(5, 7));
  EXPECT_FALSE(t.EqualTimespec(5, 8));
}

// Writes the fields in the order the decoder reads them. Only mtimeHow 2 appends a time, 100 s and
// 5 ns; atimeHow 2 would need one as well, so the tests pass other values there.
std::string sattr(bool mode, bool size, std::uint32_t atimeHow, std::uint32_t mtimeHow) {
  std::string out;
  xdr::Encoder e(out);
  e.Bool(mode);
  if (mode) e.U32(0700);
  e.Bool(false);  // uid
  e.Bool(false);  // gid
  e.Bool(size);
  if (size) e.U64(10);
  e.U32(atimeHow);
  e.U32(mtimeHow);
  if (mtimeHow == 2) {
    e.U32(100);
    e.U32(5);
  }
  return out;
}

TEST(Attributes, DecodesSetAttributes) {
  SetFileAttributes s;
  std::string in = sattr(true, true, 1, 2);
  xdr::Decoder d(in);
  ASSERT_TRUE(ReadSetFileAttributes(d, s));
  EXPECT_EQ(s.mode, 0700u);
  EXPECT_FALSE(s.uid);
  EXPECT_EQ(s.size, 10u);
  ASSERT_TRUE(s.atime);
  // The decoder reads the clock itself, so the exact time is unknown and only its age can be
  // checked.
  EXPECT_LT(std::chrono::system_clock::now() - *s.atime, std::chrono::minutes(1));
  EXPECT_EQ(s.mtime, FileTime(100, 5).Native());

  SetFileAttributes none;
  std::string other = sattr(false, false, 0, 9);  // an unknown "how" leaves the time unset
  xdr::Decoder d2(other);
  ASSERT_TRUE(ReadSetFileAttributes(d2, none));
  EXPECT_FALSE(none.mode || none.size || none.atime || none.mtime);

  std::string cut = sattr(true, true, 1, 2);
  // Cuts off the nanoseconds of mtime, the very last field, so everything before it still decodes
  // and the failure comes at the end.
  cut.resize(cut.size() - 4);
  xdr::Decoder d3(cut);
  SetFileAttributes s3;
  EXPECT_FALSE(ReadSetFileAttributes(d3, s3));
}

}  // namespace
}  // namespace nfs
