// PropfindBody: the multistatus answer of a PROPFIND, written a piece at a time while the tree
// is walked, so that a large answer can be sent while it is made.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "http_utils/file.h"
#include "webdav/prop.h"
#include "webdav/tree.h"

namespace webdav {

class PropfindBody {
 public:
  // The answer for the resource name (information info) of the folder fs serves under the URL
  // prefix, down to depth, with the properties pf and etag ask for. The bin is left out.
  PropfindBody(std::shared_ptr<http_utils::FileSystem> fs, std::shared_ptr<LockSystem> locks,
               const std::string& prefix, std::string name,
               http_utils::FileInfo info, int depth, const propfind& pf, ETagRequest etag);

  // Walks on until text() holds at least limit bytes or the walk is over (then the document is
  // closed). Blocking. Fails when the resource itself cannot be read or listed; a member that
  // fails is left out.
  core::Result<void> Fill(std::size_t limit);
  // Whether the whole document has been written into text().
  bool done() const { return done_; }
  // The text written and not taken yet; the caller takes it by clearing it.
  std::string& text() { return text_; }

 private:
  core::Result<void> writeCurrent();

  std::shared_ptr<http_utils::FileSystem> fs_;
  std::shared_ptr<LockSystem> locks_;
  TreeWalk walk_;
  PropFinder finder_;
  std::string name_;     // the start's resource path
  std::string hrefDir_;  // its URL path ending in "/", the base of its members' hrefs
  std::string href_;     // the current resource's URL path
  std::string text_;
  multistatusWriter writer_{text_};
  bool done_ = false;
};

}  // namespace webdav
