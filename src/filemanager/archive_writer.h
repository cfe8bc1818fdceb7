// Archives of a part of a user's view, produced piece by piece while they are sent: zip, or tar
// uncompressed or compressed with gzip, bzip2, xz, LZ4 or Snappy. Each piece is a bounded amount
// of work (a few files' headers, up to a megabyte of file data read), so memory stays bounded
// whatever the tree, and the caller can stop after any piece.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filemanager/files.h"
#include "fs/root.h"

namespace filemanager {

enum class ArchiveFormat { kZip, kTar, kTarGz, kTarBz2, kTarXz, kTarLz4, kTarSz };

// Writes the entries below `paths` (paths inside the view, in that order) into one archive.
// Entry names are the paths without their leading "/"; a folder is followed by its members in
// the order the file system lists them. Left out without a word: a path the checker refuses
// (and all below it), a path holding a ".." element once "\" is read as "/", members that are
// neither files, folders nor links, links that lead nowhere or out of the view, and linked
// folders (a walk never descends through a link). The first error of a listed path (missing,
// unreadable) is logged and ends the archive properly, without the paths that remain.
//
// Not thread-safe. Next blocks on the file system and on compression: call it off the I/O
// threads. Destroying the writer before the last piece abandons the archive.
class ArchiveWriter {
 public:
  ArchiveWriter(ArchiveFormat format, fs::Root view, Checker checker,
                std::vector<std::string> paths);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Replaces out with the archive's next bytes (possibly none); true once the archive is
  // complete and nothing follows. out is the caller's, so that one buffer serves every piece.
  bool Next(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace filemanager
