#include "webdav/propfind_body.h"

#include "core/file_util.h"
#include "webdav/dead_props.h"

namespace webdav {

PropfindBody::PropfindBody(std::shared_ptr<http_utils::FileSystem> fs, std::shared_ptr<LockSystem> locks,
                           const std::string& prefix, std::string name, http_utils::FileInfo info, int depth,
                           const propfind& pf, ETagRequest etag)
    : fs_(std::move(fs)),
      locks_(std::move(locks)),
      walk_(*fs_, depth, name, fs_->Bin(), std::move(info)),
      finder_(*fs_, locks_.get(), std::move(etag), pf),
      name_(std::move(name)),
      hrefDir_(core::CleanPath(prefix + "/" + name_)) {
  if (!hrefDir_.ends_with('/')) hrefDir_.push_back('/');
}

core::Result<void> PropfindBody::Fill(std::size_t limit) {
  while (!done_ && text_.size() < limit) {
    if (!walk_.Next()) {
      writer_.close();
      done_ = true;
      break;
    }
    if (auto r = writeCurrent(); !r) {
      // A directory left out of the answer must not be entered either, or its members would be
      // listed without it.
      walk_.SkipDir();
      if (walk_.atStart()) {
        done_ = true;
        return r;
      }
    }
  }
  return {};
}

core::Result<void> PropfindBody::writeCurrent() {
  const auto& info = walk_.info();
  if (!info) return std::unexpected(info.error());
  // A member's name is the start's name, "/" and its path below the start: its URL path follows
  // from the start's without cleaning each one again.
  bool root = false;
  if (walk_.atStart()) {
    href_ = hrefDir_;
    if (!info->isDir() && href_.size() > 1) href_.pop_back();
    root = core::CleanPath("/" + name_) == "/";
  } else {
    std::string_view rest = std::string_view(walk_.name()).substr(name_.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    href_.assign(hrefDir_);
    href_ += rest;
    if (info->isDir()) href_.push_back('/');
  }
  // Dead properties are read only when something but live ones may be written, through the
  // listing's open folder.
  std::vector<DeadProp> dead;
  if (finder_.wantsDeadProps()) {
    if (auto fd = walk_.OpenCurrent()) {
      if (auto read = readDeadProps(fd->Get())) dead = std::move(*read);
    }
  }
  return finder_.writeResponse(writer_.started(), href_, walk_.name(), *info, root, dead);
}

}  // namespace webdav
