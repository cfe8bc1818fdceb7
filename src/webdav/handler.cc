#include "webdav/handler.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log.h"
#include "http_utils/preconditions.h"
#include "http_utils/reply.h"
#include "http_utils/serve_content.h"
#include "webdav/dead_props.h"
#include "webdav/dir.h"
#include "webdav/if_header.h"
#include "webdav/lock_xml.h"
#include "webdav/prop.h"
#include "webdav/propfind_body.h"
#include "webdav/tree.h"
#include "webdav/xml.h"

namespace webdav {

namespace {

namespace asio = boost::asio;
using http_server::Request;
using http_server::Response;

core::Error webdavError(const char* text) { return core::Error(core::ErrorKind::kInvalid, text); }

const core::Error ErrNoFileSystem = webdavError("webdav: no file system");
const core::Error ErrNoLockSystem = webdavError("webdav: no lock system");
const core::Error ErrUnsupportedMethod = webdavError("webdav: unsupported method");
const core::Error ErrPrefixMismatch = webdavError("webdav: prefix mismatch");
const core::Error ErrInvalidDestination = webdavError("webdav: invalid destination");
const core::Error ErrDestinationEqualsSource = webdavError("webdav: destination equals source");
const core::Error ErrInvalidDepth = webdavError("webdav: invalid depth");
const core::Error ErrInvalidIfHeader = webdavError("webdav: invalid If header");
const core::Error ErrInvalidLockToken = webdavError("webdav: invalid lock token");

// The error given here becomes the response body and a log entry in Handle. An outcome made by
// done has no error, so a refusal such as done(405) is answered with the standard status text and
// is not logged.
Outcome fail(int status, const core::Error& err) { return {status, err}; }
Outcome done(int status) { return {status, std::nullopt}; }

// Must differ from 0, 1 and kInfiniteDepth, since handlePropfind recognises a malformed Depth
// header by this value alone. The other methods test for the depths they accept, which rejects it
// as well.
constexpr int kBadDepth = -2;

// The match is exact, so "Infinity", "2" or an empty string gives kBadDepth. Callers handle a
// missing header themselves before calling, because its default is infinity and not an error.
int parseDepth(std::string_view s) {
  if (s == "0") return 0;
  if (s == "1") return 1;
  if (s == "infinity") return kInfiniteDepth;
  return kBadDepth;
}

// The resource path of a URL path under prefix; nullopt when it lies outside.
std::optional<std::string> stripPrefix(const std::string& prefix, std::string_view path) {
  // With prefix "/sync/", "/sync/a/b" gives "a/b", "/sync" and "/sync/" both give "", and "/other"
  // gives nullopt. With no prefix the leading slash stays, so "/a" gives "/a". Results therefore
  // come with or without a leading slash, and code that compares them goes through cleanName
  // first.
  if (path.empty()) path = "/";
  if (prefix.empty()) return std::string(path);
  if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
  if (std::string(path) + "/" == prefix) return std::string();
  return std::nullopt;
}

// Prepending the slash gives "a" and "/a" a common rooted form, so that paths can be compared as
// text and the served root is recognised as "/".
std::string cleanName(std::string_view name) { return core::CleanPath("/" + std::string(name)); }

// Host and decoded path of a URL or absolute path ("http://h:1/a%20b", "/a"); nullopt when it
// does not parse.
struct ParsedUrl {
  // Keeps the port, as in "h:1", because callers compare it with the request's whole Host value.
  // It is empty for a bare path, which callers take to mean this server.
  std::string host;
  std::string path;
};
std::optional<ParsedUrl> parseUrl(std::string_view text) {
  // A URI reference may be a full URL or just a path, and both forms occur in Destination and in
  // the tags of an If header.
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return std::nullopt;
  return ParsedUrl{std::string(u->encoded_host_and_port()), std::string(u->path())};
}

// What a PROPFIND answer makes before sending: the whole answer when it fits, else each piece.
constexpr std::size_t kAnswerPiece = 64 * 1024;
// How many made pieces may wait for the connection.
constexpr std::size_t kPiecesAhead = 4;

// One piece of an answer being made: its text, and whether the answer ends with it (error: the
// walk failed, and the answer is cut short).
struct AnswerPiece {
  std::string text;
  bool last = false;
  std::optional<core::Error> error;
};

// Makes the pieces of a PROPFIND answer on the blocking pool ahead of the connection that sends
// them: the walk goes on while earlier pieces go out, handing over a piece at a time without a
// round trip per piece. It stops while kPiecesAhead pieces wait, so a slow client holds no pool
// thread, and goes on when the connection takes one. Next is called from one coroutine at a time.
class PiecesAhead : public std::enable_shared_from_this<PiecesAhead> {
 public:
  PiecesAhead(asio::any_io_executor executor, std::shared_ptr<PropfindBody> answer)
      : executor_(std::move(executor)), answer_(std::move(answer)), ready_(executor_, kPiecesAhead) {}

  // Starts making pieces; call once.
  void Start() {
    std::lock_guard lock(mu_);
    startLocked();
  }

  // The next piece in order; fails when the connection's coroutine is cancelled.
  asio::awaitable<core::Result<AnswerPiece>> Next() {
    auto [ec, piece] = co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(core::Error::FromCode(ec));
    std::lock_guard lock(mu_);
    --waiting_;
    if (!making_ && !finished_) startLocked();
    co_return std::move(piece);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, AnswerPiece)>;

  void startLocked() {
    making_ = true;
    core::PostBlocking(executor_, [self = shared_from_this()] {
      self->make();
      return [] {};
    });
  }

  // On the pool: pieces while there is room for them.
  void make() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (waiting_ == kPiecesAhead) {
          making_ = false;
          return;
        }
      }
      AnswerPiece piece;
      auto filled = answer_->Fill(kAnswerPiece);
      piece.text = std::exchange(answer_->text(), std::string());
      answer_->text().reserve(kAnswerPiece + kAnswerPiece / 4);  // a piece ends past the limit by a member
      piece.last = !filled || answer_->done();
      if (!filled) piece.error = filled.error();
      bool last = piece.last;
      std::lock_guard lock(mu_);
      ++waiting_;
      ready_.try_send(boost::system::error_code(), std::move(piece));  // room: waiting_ counts it
      if (last) {
        finished_ = true;
        making_ = false;
        return;
      }
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<PropfindBody> answer_;  // used by the job making pieces only
  std::mutex mu_;
  std::size_t waiting_ = 0;  // pieces sent into ready_ and not taken; guarded by mu_
  bool making_ = false;      // a pool job makes pieces; guarded by mu_
  bool finished_ = false;    // the last piece is made; guarded by mu_
  Channel ready_;
};

// Sends the rest of a PROPFIND answer after its first piece, while the next pieces are made: a
// large tree is answered at once and held in memory a few pieces at a time. Once the 207 has gone
// out a failure can only cut the body short (the connection closes).
asio::awaitable<core::Result<void>> sendRest(std::shared_ptr<PropfindBody> answer, std::string method,
                                             std::string path, core::Writer& out) {
  std::string first = std::exchange(answer->text(), std::string());
  auto pieces = std::make_shared<PiecesAhead>(co_await asio::this_coro::executor, std::move(answer));
  pieces->Start();
  if (auto written = co_await out.Write(asio::buffer(first)); !written) co_return written;
  for (;;) {
    auto piece = co_await pieces->Next();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->error) {
      core::Log().Error("serve webdav context error", {{"error", *piece->error}, {"method", method}, {"path", path}});
      co_return std::unexpected(*piece->error);
    }
    if (!piece->text.empty()) {
      auto written = co_await out.Write(asio::buffer(piece->text));
      if (!written) co_return written;  // the client is gone
    }
    if (piece->last) co_return core::Result<void>();
  }
}

// Runs release when the scope ends.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  explicit ReleaseGuard(Release r) : release_(std::move(r)) {}
  ReleaseGuard(ReleaseGuard&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  ReleaseGuard& operator=(ReleaseGuard&& o) noexcept {
    if (this != &o) {
      run();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ~ReleaseGuard() { run(); }
  void dismiss() { release_ = nullptr; }
  // Releases at once.
  void releaseNow() { run(); }

 private:
  void run() {
    // The member is emptied before the call, so the release runs at most once.
    if (release_) std::exchange(release_, nullptr)();
  }
  Release release_;
};

// One request being served.
class Exchange {
 public:
  // Dereferences both pointers, so Handle must have checked them for null first.
  Exchange(const Handler& h, Request& req, Response& resp) : h_(h), req_(req), resp_(resp), fs_(*h.FileSystem), ls_(*h.LockSystem) {}

  asio::awaitable<Outcome> Dispatch() {
    const std::string& m = req_.Method();
    if (m == "OPTIONS") co_return handleOptions();
    if (m == "GET" || m == "HEAD" || m == "POST") co_return handleGetHeadPost();
    if (m == "DELETE") co_return co_await handleDelete();
    if (m == "PUT") co_return co_await handlePut();
    if (m == "MKCOL") co_return handleMkcol();
    if (m == "COPY" || m == "MOVE") co_return co_await handleCopyMove();
    if (m == "LOCK") co_return co_await handleLock();
    if (m == "UNLOCK") co_return handleUnlock();
    if (m == "PROPFIND") co_return co_await handlePropfind();
    if (m == "PROPPATCH") co_return co_await handleProppatch();
    co_return fail(400, ErrUnsupportedMethod);
  }

 private:
  std::optional<std::string> strip(std::string_view path) const { return stripPrefix(h_.Prefix, path); }

  // Takes a temporary zero-depth lock on root.
  core::Result<std::string> lock(Clock::time_point now, const std::string& root, Outcome& failure) {
    // The last field is the zero-depth flag, the same one handleLock sets from depth == 0: the
    // temporary lock covers root itself and not what lies below it.
    auto token = ls_.Create(now, {root, std::chrono::nanoseconds(-1), "", true});
    if (!token) failure = fail(token.error().Is(ErrLocked) ? 423 : 500, token.error());
    return token;
  }

  // What the If header's lists may ask about the resource name: its entity tag and the tokens
  // of the locks on it, each found only when a condition of the list needs it.
  ifResource ifResourceOf(const std::string& name, const ifList& list, Clock::time_point now) {
    ifResource r;
    bool tags = false, tokens = false;
    for (const Condition& c : list.conditions) (c.ETag.empty() ? tokens : tags) = true;
    if (tags) {
      if (auto info = fs_.Stat(name)) {
        ETagRequest want{std::string(req_.Header().Get("Etag-Type")), {}};
        if (auto etag = findETag(fs_, want, name, *info)) r.etag = std::move(*etag);
      }
    }
    if (tokens) {
      for (ActiveLock& l : ls_.Discover(now, name)) r.tokens.push_back(std::move(l.token));
    }
    return r;
  }

  // Confirms the locks the request needs on src and dst (either may be empty). An If header
  // must hold (one of its lists, each on the resource it names: else 412 before anything is
  // touched), and the lock tokens it submits must include one for each lock on src and dst
  // (else 423). Without one, a locked resource refuses (423) and temporary locks are taken for
  // the time of the request.
  ReleaseGuard confirmLocks(const std::string& src, const std::string& dst, Outcome& failure) {
    auto now = Clock::now();
    std::string_view ifValue = req_.Header().Get("If");
    auto confirm = [&](const std::vector<Condition>& submitted) -> ReleaseGuard {
      auto release = ls_.Confirm(now, src, dst, submitted);
      if (release) return ReleaseGuard(std::move(*release));
      bool locked = release.error().Is(ErrConfirmationFailed);
      failure = fail(locked ? 423 : 500, locked ? ErrLocked : release.error());
      return {};
    };
    if (ifValue.empty()) {
      if (ReleaseGuard nothing = confirm({}); failure.status != 0) return {};
      std::string t0, t1;
      if (!src.empty()) {
        auto t = lock(now, src, failure);
        if (!t) return {};
        t0 = *t;
      }
      if (!dst.empty()) {
        auto t = lock(now, dst, failure);
        if (!t) {
          if (!t0.empty()) (void)ls_.Unlock(now, t0, src);
          return {};
        }
        t1 = *t;
      }
      LockSystem* ls = &ls_;
      return ReleaseGuard([ls, t0, t1, src, dst] {
        auto at = Clock::now();
        if (!t1.empty()) (void)ls->Unlock(at, t1, dst);
        if (!t0.empty()) (void)ls->Unlock(at, t0, src);
      });
    }
    auto ih = evaluateIf(ifValue, strip(req_.Path()).value_or(src), now, failure);
    if (!ih) return {};
    return confirm(submittedTokens(*ih));
  }

  // Evaluates an If header: each list on the resource it names, an untagged one on self (the
  // request's own resource). The header when one of its lists holds; else nullopt with the
  // failure: 400 when it does not parse, 404 when a tag names a resource outside the prefix,
  // 412 when no list holds.
  std::optional<ifHeader> evaluateIf(std::string_view ifValue, const std::string& self, Clock::time_point now,
                                     Outcome& failure) {
    auto ih = parseIfHeader(ifValue);
    if (!ih) {
      failure = fail(400, ErrInvalidIfHeader);
      return std::nullopt;
    }
    bool outside = false;
    bool holds = ifHeaderHolds(*ih, [&](const ifList& l) -> std::optional<ifResource> {
      if (l.resourceTag.empty()) return ifResourceOf(self, l, now);
      auto u = parseUrl(l.resourceTag);
      if (!u || (!u->host.empty() && u->host != req_.Host())) return std::nullopt;
      auto name = strip(u->path);
      if (!name) {
        outside = true;
        return std::nullopt;
      }
      return ifResourceOf(*name, l, now);
    });
    if (outside) {
      failure = fail(404, ErrPrefixMismatch);
      return std::nullopt;
    }
    if (!holds) {
      failure = done(412);
      return std::nullopt;
    }
    return ih;
  }

  // The body of an XML request, at most kMaxXmlBody bytes.
  asio::awaitable<std::optional<std::string>> readXmlBody(Outcome& failure) {
    auto tooLarge = core::Error(core::ErrorKind::kInvalid, "webdav: request body too large");
    // A declared length over the limit is refused before any of the body is read. A body without a
    // declared length is bounded by ReadAll below.
    if (auto len = req_.ContentLength(); len && *len > kMaxXmlBody) {
      failure = fail(413, tooLarge);
      co_return std::nullopt;
    }
    auto body = co_await core::ReadAll(req_.Body(), kMaxXmlBody);
    if (!body) {
      // ReadAll's kInvalid is taken to mean that the limit was passed, hence 413; other read
      // errors give 400. An empty body is a success with an empty string, which handleLock relies
      // on.
      failure = body.error().IsKind(core::ErrorKind::kInvalid) ? fail(413, tooLarge) : fail(400, body.error());
      co_return std::nullopt;
    }
    co_return std::move(*body);
  }

  Outcome handleOptions() {
    auto path = strip(req_.Path());
    if (!path) return fail(404, ErrPrefixMismatch);
    auto info = fs_.Stat(*path);
    const char* allow = !info          ? "OPTIONS, LOCK, PUT, MKCOL"
                        : info->isDir() ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                                       : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, "
                                         "PROPFIND, PUT";
    resp_.Header().Set("Allow", allow);
    resp_.Header().Set("DAV", "1, 2");
    resp_.Header().Set("MS-Author-Via", "DAV");
    return done(0);
  }

  Outcome handleGetHeadPost() {
    auto path = strip(req_.Path());
    if (!path) return fail(404, ErrPrefixMismatch);
    auto file = fs_.OpenFile(*path, O_RDONLY, 0);
    if (!file) return fail(404, file.error());
    auto info = (*file)->Stat();
    if (!info) return fail(404, info.error());
    if (info->isDir()) return done(405);
    auto etag = findETag(fs_, {}, *path, *info);
    if (!etag) return fail(500, etag.error());
    resp_.Header().Set("ETag", *etag);
    http_utils::ServeContent(req_, resp_, *path, *info, std::move(*file));
    return done(0);
  }

  asio::awaitable<Outcome> handleDelete() {
    auto path = strip(req_.Path());
    if (!path) co_return fail(404, ErrPrefixMismatch);
    std::string clean = cleanName(*path);
    if (clean == "/") co_return fail(403, ErrForbidden);
    Outcome failure;
    ReleaseGuard release = confirmLocks(*path, "", failure);
    if (failure.status != 0) co_return failure;

    // A missing resource is 404 before anything else (the move into the bin would say 403).
    if (auto info = fs_.Stat(*path); !info && IsMissing(info.error())) co_return fail(404, info.error());
    std::string bin = fs_.Bin();
    std::string rel = clean.substr(1);
    http_utils::FileSystem& fs = fs_;
    Outcome o;
    if (!bin.empty() && rel != bin && !rel.starts_with(bin + "/")) {
      o = co_await core::RunBlocking([&fs, &bin, &clean, &path] {
        (void)fs.Mkdir(bin, 0777);
        (void)fs.HideFile(bin);
        std::string base = clean.substr(clean.rfind('/') + 1);
        auto dot = base.rfind('.');
        std::string ext = dot == std::string::npos ? "" : base.substr(dot);
        std::string stem = base.substr(0, base.size() - ext.size());
        std::string candidate = bin + "/" + base;
        for (int n = 1; fs.Stat(candidate); ++n) candidate = bin + "/" + stem + "(" + std::to_string(n) + ")" + ext;
        return moveFiles(fs, *path, candidate, false, true);
      });
    } else {
      o = co_await core::RunBlocking([&fs, &path]() -> Outcome {
        if (auto info = fs.Stat(*path); !info) return fail(IsMissing(info.error()) ? 404 : 405, info.error());
        if (auto rm = fs.RemoveAll(*path); !rm) return fail(405, rm.error());
        return done(204);
      });
    }
    if (!o.err) dropLocks(release, *path);
    co_return o;
  }

  // Ends the locks on and below a resource that is gone (deleted, or moved away: locks do not
  // move with it), once the request's own hold on them is released.
  void dropLocks(ReleaseGuard& release, const std::string& name) {
    release.releaseNow();
    ls_.Drop(Clock::now(), name);
  }

  // The entity tag of the resource path as the client asks for it: a content hash ("Etag-Type")
  // reads the file, off the I/O thread.
  asio::awaitable<core::Result<std::string>> requestedETag(const std::string& path, const http_utils::FileInfo& info) {
    ETagRequest want{std::string(req_.Header().Get("Etag-Type")), {}};
    http_utils::FileSystem& fs = fs_;
    co_return co_await core::RunBlocking([&fs, &want, &path, &info] { return findETag(fs, want, path, info); });
  }

  // Copies the request body into file.
  asio::awaitable<core::Result<void>> copyBody(http_utils::File& file) {
    // One buffer serves the whole body, so memory use doesn't depend on the upload's size. The end
    // of the body arrives as the error ErrEOF and is turned into success; other read errors and
    // write errors go back to the caller.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await req_.Body().Read(asio::buffer(buf));
      if (!n) {
        if (n.error().Is(core::ErrEOF)) co_return core::Result<void>{};
        co_return std::unexpected(n.error());
      }
      if (auto w = file.Write({buf.data(), *n}); !w) co_return w;
    }
  }

  asio::awaitable<Outcome> handlePut() {
    auto path = strip(req_.Path());
    if (!path) co_return fail(404, ErrPrefixMismatch);
    Outcome failure;
    ReleaseGuard release = confirmLocks(*path, "", failure);
    if (failure.status != 0) co_return failure;

    http_utils::FileSystem& fs = fs_;
    // If-None-Match: "*" creates only (the commit refuses to replace a file that appeared since);
    // a tag list refuses to replace the content it names.
    std::string ifNoneMatch(req_.Header().Get("If-None-Match"));
    bool createOnly = core::TrimSpace(ifNoneMatch) == "*";
    if (!ifNoneMatch.empty()) {
      if (auto info = fs.Stat(*path); info) {
        if (createOnly) co_return done(412);
        auto find = requestedETag(*path, *info);
        auto etag = co_await std::move(find);
        if (!etag) co_return fail(500, etag.error());
        if (http_utils::ETagListNames(ifNoneMatch, *etag, true)) co_return done(412);
      } else if (!IsMissing(info.error())) {
        co_return fail(405, info.error());
      }
    }
    std::optional<http_utils::FileInfo> written;
    if (std::string ifMatch(req_.Header().Get("If-Match")); !ifMatch.empty()) {
      auto info = fs.Stat(*path);
      if (!info) {
        if (h_.AppendOnIfMatch || !IsMissing(info.error())) co_return fail(405, info.error());
        co_return done(412);  // no current entity: neither a tag nor "*" matches
      }
      if (h_.AppendOnIfMatch || core::TrimSpace(ifMatch) != "*") {
        auto etag = co_await requestedETag(*path, *info);
        if (!etag) co_return fail(500, etag.error());
        if (h_.AppendOnIfMatch) {
          if (*etag != ifMatch) co_return done(409);
          // Resuming an upload: the body is appended when the client knows the current content.
          auto file = fs.OpenFile(*path, O_RDWR | O_APPEND, 0666);
          if (!file) co_return fail(404, file.error());
          auto copied = co_await copyBody(**file);
          auto stat = (*file)->Stat();
          auto closed = (*file)->Close();
          if (!copied) co_return fail(405, copied.error());
          if (!stat) co_return fail(405, stat.error());
          if (!closed) co_return fail(405, closed.error());
          written = *stat;
        } else if (!http_utils::ETagListNames(ifMatch, *etag, false)) {
          co_return done(412);
        }
      }
    }
    if (!written) {
      // A replacement (also after a precondition that held): the previous content stays whole
      // until the new one has arrived.
      auto pending = fs.CreatePending(*path, 0666);
      if (!pending) co_return fail(404, pending.error());
      auto copied = co_await copyBody((*pending)->file());
      if (!copied) co_return fail(405, copied.error());
      auto stat = (*pending)->file().Stat();
      if (!stat) co_return fail(405, stat.error());
      // The new content keeps the resource's dead properties.
      StoredDeadProps kept = saveDeadProps(fs, *path);
      if (auto committed = createOnly ? (*pending)->CommitNew() : (*pending)->Commit(); !committed) {
        if (createOnly && committed.error().Is(core::ErrExist)) co_return done(412);
        co_return fail(405, committed.error());
      }
      restoreDeadProps(fs, *path, kept);
      written = *stat;
    }
    auto etag = findETag(fs, {}, *path, *written);
    if (!etag) co_return fail(500, etag.error());
    resp_.Header().Set("ETag", *etag);
    co_return done(201);
  }

  Outcome handleMkcol() {
    auto path = strip(req_.Path());
    if (!path) return fail(404, ErrPrefixMismatch);
    Outcome failure;
    ReleaseGuard release = confirmLocks(*path, "", failure);
    if (failure.status != 0) return failure;
    if (auto len = req_.ContentLength(); len && *len > 0) return done(415);
    if (auto mk = fs_.Mkdir(*path, 0777); !mk) {
      return fail(IsMissing(mk.error()) ? 409 : 405, mk.error());
    }
    return done(201);
  }

  asio::awaitable<Outcome> handleCopyMove() {
    std::string_view destHeader = req_.Header().Get("Destination");
    auto u = destHeader.empty() ? std::nullopt : parseUrl(destHeader);
    if (!u) co_return fail(400, ErrInvalidDestination);
    if (!u->host.empty() && u->host != req_.Host()) co_return fail(502, ErrInvalidDestination);
    auto src = strip(req_.Path());
    if (!src) co_return fail(404, ErrPrefixMismatch);
    auto dst = strip(u->path);
    if (!dst) co_return fail(404, ErrPrefixMismatch);
    if (dst->empty()) co_return fail(502, ErrInvalidDestination);
    std::string cs = cleanName(*src), cd = cleanName(*dst);
    if (cs == cd) co_return fail(403, ErrDestinationEqualsSource);
    // Never into itself nor over one of its own ancestors.
    if (cd.starts_with(cs + "/") || cs.starts_with(cd + "/") || cs == "/" || cd == "/") {
      co_return fail(403, ErrForbidden);
    }
    // A missing source is found before anything at the destination is touched.
    if (auto info = fs_.Stat(*src); !info) co_return fail(IsMissing(info.error()) ? 404 : 403, info.error());

    http_utils::FileSystem& fs = fs_;
    std::string_view overwrite = req_.Header().Get("Overwrite");
    std::string_view depthHeader = req_.Header().Get("Depth");
    Outcome failure;
    if (req_.Method() == "COPY") {
      int depth = depthHeader.empty() ? kInfiniteDepth : parseDepth(depthHeader);
      if (depth != 0 && depth != kInfiniteDepth) co_return fail(400, ErrInvalidDepth);
      ReleaseGuard release = confirmLocks("", *dst, failure);
      if (failure.status != 0) co_return failure;
      bool replace = overwrite != "F";
      co_return co_await core::RunBlocking([&fs, &src, &dst, replace, depth] {
        return copyFiles(fs, *src, *dst, replace, depth, 0);
      });
    }
    if (!depthHeader.empty() && parseDepth(depthHeader) != kInfiniteDepth) co_return fail(400, ErrInvalidDepth);
    ReleaseGuard release = confirmLocks(*src, *dst, failure);
    if (failure.status != 0) co_return failure;
    bool replace = overwrite == "T";
    Outcome o = co_await core::RunBlocking([&fs, &src, &dst, replace] { return moveFiles(fs, *src, *dst, replace, false); });
    if (!o.err) dropLocks(release, *src);
    co_return o;
  }

  asio::awaitable<Outcome> handleLock() {
    auto duration = parseTimeout(req_.Header().Get("Timeout"));
    if (!duration) co_return fail(400, duration.error());
    Outcome failure;
    auto body = co_await readXmlBody(failure);
    if (!body) co_return failure;
    bool refresh = body->empty();
    Failure parsed;
    lockInfo li = readLockInfo(std::move(*body), parsed);
    if (parsed.status != 0) co_return fail(parsed.status, *parsed.err);

    auto now = Clock::now();
    std::string token;
    LockDetails details;
    bool created = false;
    ReleaseGuard unlockOnFailure;
    if (refresh) {
      auto ih = parseIfHeader(req_.Header().Get("If"));
      if (!ih) co_return fail(400, ErrInvalidIfHeader);
      if (ih->lists.size() != 1 || ih->lists[0].conditions.size() != 1) co_return fail(400, ErrInvalidLockToken);
      token = ih->lists[0].conditions[0].Token;
      auto path = strip(req_.Path());
      if (!path) co_return fail(404, ErrPrefixMismatch);
      // A token of another resource's lock refreshes nothing: the If header does not hold here.
      auto refreshed = ls_.Refresh(now, token, *path, *duration);
      if (!refreshed) {
        const core::Error& e = refreshed.error();
        co_return fail(e.Is(ErrNoSuchLock) || e.Is(ErrLockElsewhere) ? 412 : e.Is(ErrLocked) ? 423 : 500, e);
      }
      details = std::move(*refreshed);
    } else {
      std::string_view depthHeader = req_.Header().Get("Depth");
      int depth = depthHeader.empty() ? kInfiniteDepth : parseDepth(depthHeader);
      if (depth != 0 && depth != kInfiniteDepth) co_return fail(400, ErrInvalidDepth);
      auto path = strip(req_.Path());
      if (!path) co_return fail(404, ErrPrefixMismatch);
      // Its preconditions (an entity tag, a lock already held) hold before the lock is taken.
      if (std::string_view ifValue = req_.Header().Get("If"); !ifValue.empty()) {
        if (!evaluateIf(ifValue, *path, now, failure)) co_return failure;
      }
      details = {*path, *duration, li.ownerXML, depth == 0, li.shared};
      auto t = ls_.Create(now, details);
      if (!t) co_return fail(t.error().Is(ErrLocked) ? 423 : 500, t.error());
      token = *t;
      LockSystem* ls = &ls_;
      unlockOnFailure = ReleaseGuard([ls, token, root = *path] { (void)ls->Unlock(Clock::now(), token, root); });
      if (!fs_.Stat(*path)) {
        // A lock on a missing resource makes an empty file; an existing one is never truncated.
        auto file = fs_.OpenFile(*path, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (!file && !file.error().Is(core::ErrExist)) co_return fail(500, file.error());
        created = file.has_value();
      }
      resp_.Header().Set("Lock-Token", "<" + token + ">");
    }
    unlockOnFailure.dismiss();
    resp_.Header().Set("Content-Type", "application/xml; charset=utf-8");
    if (created) resp_.SetStatus(201);
    writeLockInfo(resp_, token, details);
    co_return done(0);
  }

  Outcome handleUnlock() {
    std::string_view t = req_.Header().Get("Lock-Token");
    if (t.size() < 2 || t.front() != '<' || t.back() != '>') return fail(400, ErrInvalidLockToken);
    auto path = strip(req_.Path());
    if (!path) return fail(404, ErrPrefixMismatch);
    auto r = ls_.Unlock(Clock::now(), t.substr(1, t.size() - 2), *path);
    if (r) return done(204);
    const core::Error& e = r.error();
    if (e.Is(ErrLockElsewhere)) {
      // A lock of another resource stays: the client named the wrong one.
      resp_.SetStatus(409);
      resp_.Header().Set("Content-Type", "application/xml; charset=utf-8");
      resp_.SetBody("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-uri/></D:error>");
      return {0, e};
    }
    int status = e.Is(ErrForbidden) ? 403 : e.Is(ErrLocked) ? 423 : e.Is(ErrNoSuchLock) ? 409 : 500;
    return fail(status, e);
  }

  asio::awaitable<Outcome> handlePropfind() {
    auto path = strip(req_.Path());
    if (!path) co_return fail(404, ErrPrefixMismatch);
    auto info = fs_.Stat(*path);
    if (!info) co_return fail(IsMissing(info.error()) ? 404 : 405, info.error());
    std::string_view depthHeader = req_.Header().Get("Depth");
    int depth = depthHeader.empty() ? kInfiniteDepth : parseDepth(depthHeader);
    if (depth == kBadDepth) co_return fail(400, ErrInvalidDepth);
    Outcome failure;
    auto body = co_await readXmlBody(failure);
    if (!body) co_return failure;
    Failure parsed;
    propfind pf = readPropfind(std::move(*body), parsed);
    if (parsed.status != 0) co_return fail(parsed.status, *parsed.err);

    ETagRequest etag{std::string(req_.Header().Get("Etag-Type")), std::string(req_.Header().Get("Range"))};
    auto answer = std::make_shared<PropfindBody>(h_.FileSystem, h_.LockSystem, h_.Prefix, *path, std::move(*info), depth, pf,
                                                 std::move(etag));
    // The first piece is made before anything is sent: a failure there is still a plain 500, and
    // an answer that fits goes out whole, with its length.
    auto filled = co_await core::RunBlocking([&answer] { return answer->Fill(kAnswerPiece); });
    if (!filled) co_return fail(500, filled.error());
    resp_.Header().Set("Content-Type", "text/xml; charset=utf-8");
    resp_.SetStatus(207);
    if (answer->done()) {
      resp_.SetBody(std::move(answer->text()));
    } else {
      resp_.SetBodyProducer([answer, method = req_.Method(), path = req_.Path()](core::Writer& out) {
        return sendRest(answer, method, path, out);
      });
    }
    co_return done(0);
  }

  asio::awaitable<Outcome> handleProppatch() {
    auto path = strip(req_.Path());
    if (!path) co_return fail(404, ErrPrefixMismatch);
    Outcome failure;
    ReleaseGuard release = confirmLocks(*path, "", failure);
    if (failure.status != 0) co_return failure;
    if (auto info = fs_.Stat(*path); !info) co_return fail(IsMissing(info.error()) ? 404 : 405, info.error());
    auto body = co_await readXmlBody(failure);
    if (!body) co_return failure;
    Failure parsed;
    auto patches = readProppatch(std::move(*body), parsed);
    if (parsed.status != 0) co_return fail(parsed.status, *parsed.err);
    auto pstats = patch(fs_, *path, patches);
    if (!pstats) co_return fail(500, pstats.error());
    std::string out;
    multistatusWriter mw(out);
    if (auto w = mw.write(makePropstatResponse(req_.Path(), std::move(*pstats))); !w) co_return fail(500, w.error());
    mw.close();
    resp_.Header().Set("Content-Type", "text/xml; charset=utf-8");
    resp_.SetStatus(207);
    resp_.SetBody(std::move(out));
    co_return done(0);
  }

  const Handler& h_;
  Request& req_;
  Response& resp_;
  http_utils::FileSystem& fs_;
  LockSystem& ls_;
};

}  // namespace

asio::awaitable<void> Handler::Handle(Request& req, Response& resp) const {
  Outcome o;
  if (!FileSystem) {
    o = fail(500, ErrNoFileSystem);
  } else if (!LockSystem) {
    o = fail(500, ErrNoLockSystem);
  } else {
    bool allowed = true;
    if (OnAccessFile && req.Method() != "OPTIONS") {
      auto creds = http_utils::BasicAuth(req);
      // Nullopt means the path lies outside the prefix, which is not the same as a refusal by the
      // hook. The hook sees a path with a leading slash: under "/sync/", "/sync/a" becomes "/a"
      // and "/sync" becomes "/".
      auto check = [&](std::string_view urlPath) -> std::optional<bool> {
        auto path = stripPrefix(Prefix, urlPath);
        if (!path) return std::nullopt;
        if (!path->starts_with("/")) path->insert(0, "/");
        return OnAccessFile(req, req.Method(), creds.user, creds.password, *path);
      };
      auto ok = check(req.Path());
      if (!ok) {
        o = fail(404, ErrPrefixMismatch);
      } else if (!*ok) {
        allowed = false;
      } else if (req.Method() == "COPY" || req.Method() == "MOVE") {
        // The destination needs the same right as the source.
        if (auto u = parseUrl(req.Header().Get("Destination"))) {
          // A destination that doesn't parse or lies outside the prefix is not a refusal here;
          // handleCopyMove rejects it with its own status.
          if (auto dstOk = check(u->path); dstOk && !*dstOk) allowed = false;
        }
      }
    }
    if (!allowed) {
      resp.Header().Set("WWW-Authenticate", "Basic realm=\"server\"");
      resp.SetStatus(401);
      resp.SetBody(std::string(http_server::StatusText(401)));
      // Leaves before the common ending, so a 401 is neither passed to OnRespHeader nor logged.
      co_return;
    }
    // The temporary Exchange lives until the awaited Dispatch has finished, which keeps its
    // members valid across every suspension.
    if (o.status == 0) o = co_await Exchange(*this, req, resp).Dispatch();
  }
  if (o.status != 0) {
    resp.SetStatus(o.status);
    // A 204 answer has no body, so neither a text nor a content type is set.
    if (o.status != 204) {
      resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
      resp.SetBody(o.err ? o.err->text() : std::string(http_server::StatusText(o.status)));
    }
  }
  // Runs for status 0 as well, after the method has set its own headers, so the hook can change or
  // add to them.
  if (OnRespHeader) OnRespHeader(resp.Header());
  if (o.err) core::Log().Error("serve webdav context error", {{"error", *o.err}, {"method", req.Method()}, {"path", req.Path()}});
}

http_server::Handler ServeWebdav(const Handler& handler) {
  // The lambda is no coroutine itself: it returns Handle's awaitable, which depends on handler and
  // not on the lambda object.
  return [&handler](Request& req, Response& resp) { return handler.Handle(req, resp); };
}

}  // namespace webdav
