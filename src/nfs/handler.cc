#include "nfs/handler.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "nfs/log.h"
#include "nfs/status.h"
#include "nfs/xdr.h"

namespace nfs {

MountResult NullAuthHandler::Mount(const MountRequest& request) {
  return MountResult{0, fs_, {0}};  // MNT3_OK, the export root, AUTH_NULL
}

CachingHandler::CachingHandler(std::unique_ptr<Handler> inner, int handleLimit, int verifierLimit)
    : inner_(std::move(inner)),
      handleLimit_(handleLimit),
      handles_(static_cast<std::size_t>(std::max(handleLimit, 1))),
      verifiers_(static_cast<std::size_t>(std::max(verifierLimit, 1))) {}

std::unique_ptr<CachingHandler> NewCachingHandlerWithVerifierLimit(std::unique_ptr<Handler> inner,
                                                                   int handleLimit,
                                                                   int verifierLimit) {
  if (handleLimit < 2 || verifierLimit < 2) {
    Log().Warn("Caching handler created with insufficient cache to support directory listing size " +
               std::to_string(handleLimit) + " verifiers " + std::to_string(verifierLimit));
  }
  return std::make_unique<CachingHandler>(std::move(inner), handleLimit, verifierLimit);
}

namespace {

// Fills out with bytes from the system's random source, drawn 4 KiB at a time per thread: a
// listing makes a handle per entry, and a system call for each costs more than the rest of the
// entry.
bool randomBytes(std::array<char, 16>& out) {
  thread_local std::array<char, 4096> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    std::size_t got = 0;
    while (got < pool.size()) {
      ssize_t n = ::getrandom(pool.data() + got, pool.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::memcpy(out.data(), pool.data() + used, out.size());
  // Each byte is handed out once.
  std::memset(pool.data() + used, 0, out.size());
  used += out.size();
  return true;
}

}  // namespace

std::string CachingHandler::ToHandle(const FileSystemPtr& fs, const Path& path) {
  HandleId id;
  if (!randomBytes(id)) {
    // Without randomness no handle can be made safely; an empty handle is answered STALE.
    Log().Error("no random file handle: " + core::Error::FromErrno(errno).text());
    return {};
  }
  id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  {
    std::lock_guard lock(handlesMu_);
    handles_.Put(id, Resolved{fs, path});
  }
  return std::string(id.data(), id.size());
}

core::Result<Resolved> CachingHandler::FromHandle(std::string_view handle) {
  auto stale = [] {
    return std::unexpected(core::Error(core::ErrorKind::kNotExist, std::string(StatusText(kNfsErrStale))));
  };
  HandleId id;
  if (handle.size() != id.size()) return stale();
  std::memcpy(id.data(), handle.data(), id.size());
  std::lock_guard lock(handlesMu_);
  Resolved* found = handles_.Get(id);
  if (found == nullptr) return stale();
  Resolved result = *found;
  handles_.Touch([&](const HandleId&, const Resolved& r) {
    return r.path.size() <= result.path.size() &&
           std::equal(r.path.begin(), r.path.end(), result.path.begin());
  });
  return result;
}

namespace {

// The first 8 bytes, big-endian, of SHA-256 over prefix, path and the entry names in order.
std::uint64_t listingDigest(std::string_view prefix, const std::string& path,
                            const std::vector<FileInfo>& listing) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
  EVP_DigestUpdate(ctx, path.data(), path.size());
  for (const auto& entry : listing) EVP_DigestUpdate(ctx, entry.name.data(), entry.name.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  return xdr::GetU64(reinterpret_cast<const char*>(digest));
}

}  // namespace

std::uint64_t hashPathAndContents(const std::string& path, const std::vector<FileInfo>& listing) {
  std::string length;
  xdr::Encoder(length).U64(path.size());
  return listingDigest(length, path, listing);
}

std::uint64_t PlainListingVerifier(const std::string& path, const std::vector<FileInfo>& listing) {
  return listingDigest({}, path, listing);
}

std::uint64_t CachingHandler::VerifierFor(const std::string& path, const Listing& listing) {
  std::uint64_t verifier = hashPathAndContents(path, *listing);
  std::lock_guard lock(verifiersMu_);
  verifiers_.Put(verifier, Remembered{path, listing});
  return verifier;
}

Listing CachingHandler::DataForVerifier(const std::string& path, std::uint64_t verifier) {
  std::lock_guard lock(verifiersMu_);
  Remembered* r = verifiers_.Get(verifier);
  return r == nullptr ? nullptr : r->listing;
}

}  // namespace nfs
