/*
 * Keeps listings in one recency list, order_, with two hash indexes holding iterators into it, one
 * by verifier and one by directory key. VerifierFor digests a listing, stores it at the back and
 * then evicts from the front; both lookups move what they find to the back. The list, the indexes
 * and bytes_ must change together, so mu_ is held across each such change, while digest and
 * footprint are computed before locking.
 */
#include "nfs/listing_cache.h"

#include <openssl/evp.h>

#include <functional>

#include "fs/root.h"
#include "nfs/xdr.h"

namespace nfs {

DirectoryKey DirectoryKey::Of(const struct stat& st) {
  const struct timespec& changed = fs::ChangeTimespec(st);
  return DirectoryKey{st.st_dev, st.st_ino, static_cast<std::int64_t>(changed.tv_sec), changed.tv_nsec};
}

std::size_t ListingCache::KeyHash::operator()(const DirectoryKey& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.ino);
  for (std::uint64_t v : {static_cast<std::uint64_t>(k.dev), static_cast<std::uint64_t>(k.ctimeSec),
                          static_cast<std::uint64_t>(k.ctimeNsec)}) {
    // Mixing in the shifted running hash makes field order count: seconds 5 with nanoseconds 6
    // mixes differently from 6 with 5.
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

// A limit of 0 becomes 1; otherwise evict would drop the listing VerifierFor has just stored.
ListingCache::ListingCache(std::size_t limit, std::size_t byteBudget)
    : limit_(limit == 0 ? 1 : limit), byteBudget_(byteBudget) {}

namespace {

// What a listing holds in memory, near enough: its entries and their names.
std::size_t footprint(const std::vector<FileInfo>& listing) {
  std::size_t bytes = sizeof listing + listing.size() * sizeof(FileInfo);
  for (const FileInfo& entry : listing) bytes += entry.name.size();
  return bytes;
}

}  // namespace

void ListingCache::forgetKey(const Remembered& r) {
  if (!r.key) return;
  auto it = byKey_.find(*r.key);
  // The key may since have passed to a listing with another verifier, whose index entry must
  // survive this one's removal.
  if (it != byKey_.end() && it->second->verifier == r.verifier) byKey_.erase(it);
}

void ListingCache::evict() {
  while (order_.size() > limit_ || (bytes_ > byteBudget_ && order_.size() > 1)) {
    const Remembered& oldest = order_.front();
    // Both index entries go before pop_front, which destroys the node that oldest refers to.
    forgetKey(oldest);
    byVerifier_.erase(oldest.verifier);
    bytes_ -= oldest.bytes;
    order_.pop_front();
  }
}

std::uint64_t ListingCache::VerifierFor(const std::string& path, const Listing& listing,
                                        const std::optional<DirectoryKey>& key) {
  std::uint64_t verifier = hashPathAndContents(path, *listing);
  std::size_t bytes = footprint(*listing);
  std::lock_guard lock(mu_);
  if (auto it = byVerifier_.find(verifier); it != byVerifier_.end()) {
    // The same names again: the newer reading replaces the older one, whose key no longer holds.
    forgetKey(*it->second);
    bytes_ -= it->second->bytes;
    // The list node goes first, because its iterator is read from the map entry erased next.
    order_.erase(it->second);
    byVerifier_.erase(it);
  }
  order_.push_back(Remembered{verifier, path, listing, key, bytes});
  auto newest = std::prev(order_.end());
  bytes_ += bytes;
  byVerifier_.emplace(verifier, newest);
  if (key) {
    auto [at, added] = byKey_.emplace(*key, newest);
    // emplace leaves an existing key alone, so it is pointed at the newest listing here; the older
    // one stays reachable by its verifier.
    if (!added) at->second = newest;
  }
  evict();
  return verifier;
}

Listing ListingCache::DataForVerifier(const std::string&, std::uint64_t verifier) {
  std::lock_guard lock(mu_);
  auto it = byVerifier_.find(verifier);
  if (it == byVerifier_.end()) return nullptr;
  // Splicing keeps list iterators valid, so the index needs no update. The returned shared pointer
  // keeps the listing alive even if it is evicted later.
  touch(it->second);
  return it->second->listing;
}

std::optional<VerifiedListing> ListingCache::ForDirectory(const std::string& path,
                                                         const DirectoryKey& key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  // A directory seen under two paths (a bind mount inside the export) has a verifier per path.
  if (it == byKey_.end() || it->second->path != path) return std::nullopt;
  touch(it->second);
  return VerifiedListing{it->second->listing, it->second->verifier};
}

namespace {

// The first 8 bytes, big-endian, of SHA-256 over prefix, path and the entry names in order.
std::uint64_t listingDigest(std::string_view prefix, const std::string& path,
                            const std::vector<FileInfo>& listing) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
  EVP_DigestUpdate(ctx, path.data(), path.size());
  // The names go in gathered into blocks: each update call costs more than hashing a short name.
  std::string block;
  block.reserve(16 * 1024);
  for (const auto& entry : listing) {
    // Block boundaries don't affect the digest. A name longer than the whole block just makes the
    // string grow.
    if (block.size() + entry.name.size() > block.capacity()) {
      EVP_DigestUpdate(ctx, block.data(), block.size());
      block.clear();
    }
    block += entry.name;
  }
  EVP_DigestUpdate(ctx, block.data(), block.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  return xdr::GetU64(reinterpret_cast<const char*>(digest));
}

}  // namespace

// The length marks where the path ends: path "a" with entry "bc" and path "ab" with entry "c" both
// join to "abc", but their prefixes are 1 and 2.
std::uint64_t hashPathAndContents(const std::string& path, const std::vector<FileInfo>& listing) {
  std::string length;
  xdr::Encoder(length).U64(path.size());
  return listingDigest(length, path, listing);
}

std::uint64_t PlainListingVerifier(const std::string& path, const std::vector<FileInfo>& listing) {
  return listingDigest({}, path, listing);
}

}  // namespace nfs
