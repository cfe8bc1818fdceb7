// Directory listings remembered for READDIR and READDIRPLUS: under their cookie verifiers, so that
// a client paging through a directory sees one consistent listing, and under the directory's
// identity and change, so that every client and every handle of an unchanged directory is
// answered without reading it again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nfs/file_system.h"

namespace nfs {

// A sorted directory listing, shared between the requests that page through it.
using Listing = std::shared_ptr<const std::vector<FileInfo>>;

// A directory's sorted listing and its cookie verifier.
struct VerifiedListing {
  Listing listing;
  std::uint64_t verifier = 0;
};

// A directory's identity and its last change: device, inode and change time to the nanosecond.
// The directory's entries (names and inodes) are what they were read as while its key stays the
// same; the entries' own attributes are not covered.
struct DirectoryKey {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t ctimeSec = 0;
  long ctimeNsec = 0;

  static DirectoryKey Of(const struct stat& st);
  bool operator==(const DirectoryKey&) const = default;
};

// Holds at most `limit` listings and about `byteBudget` bytes of them, evicting the least
// recently used first; the newest listing stays even when it alone is over the budget, so that a
// client can page through a directory of any size. Safe for concurrent use.
class ListingCache {
 public:
  ListingCache(std::size_t limit, std::size_t byteBudget);

  // The verifier of the listing (hashPathAndContents); the listing is remembered under it, and
  // under key when one is given (a directory read while key held).
  std::uint64_t VerifierFor(const std::string& path, const Listing& listing,
                            const std::optional<DirectoryKey>& key = std::nullopt);
  // The listing remembered under the verifier, or nullptr. The path is not compared.
  Listing DataForVerifier(const std::string& path, std::uint64_t verifier);
  // The listing of the directory at path read while it had key; nullopt when none is kept.
  std::optional<VerifiedListing> ForDirectory(const std::string& path, const DirectoryKey& key);

 private:
  struct KeyHash {
    std::size_t operator()(const DirectoryKey& k) const;
  };
  struct Remembered {
    std::uint64_t verifier;
    std::string path;
    Listing listing;
    std::optional<DirectoryKey> key;
    std::size_t bytes;
  };
  using Order = std::list<Remembered>;  // least recent first

  void touch(Order::iterator it) { order_.splice(order_.end(), order_, it); }
  void forgetKey(const Remembered& r);
  void evict();

  const std::size_t limit_, byteBudget_;
  std::mutex mu_;
  Order order_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::uint64_t, Order::iterator> byVerifier_;
  std::unordered_map<DirectoryKey, Order::iterator, KeyHash> byKey_;
};

// The cookie verifier of a listing: the first 8 bytes, big-endian, of SHA-256 over the path's
// length (8 bytes big-endian), the path and each entry name in order.
std::uint64_t hashPathAndContents(const std::string& path, const std::vector<FileInfo>& listing);
// The verifier of a handler without a listing cache: the same digest without the length.
std::uint64_t PlainListingVerifier(const std::string& path, const std::vector<FileInfo>& listing);

}  // namespace nfs
