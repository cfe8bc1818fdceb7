// OsFile: a File over an operating-system file descriptor.
#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>

#include "http_utils/file.h"

namespace http_utils {

class OsFile : public File {
 public:
  // Takes ownership of fd; name is the path used in error texts and the base of Stat's name.
  // opened: the file's status taken when it was opened, which Stat answers until the file is
  // written (saving an fstat on the serving path).
  OsFile(int fd, std::string name, const struct stat* opened = nullptr);
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  core::Result<void> Close() override;
  core::Result<std::size_t> Read(std::span<char> buffer) override;
  core::Result<void> Write(std::string_view data) override;
  core::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  core::Result<FileInfo> Stat() override;
  core::Result<std::vector<FileInfo>> Readdir(int count) override;
  core::UniqueFd TakeFd() override;

 private:
  core::Error fail(int err, std::string_view op) const;

  int fd_;
  std::string name_;
  DIR* dir_ = nullptr;  // opened on a duplicate of fd_ by the first Readdir
  std::optional<struct stat> opened_;
};

}  // namespace http_utils
