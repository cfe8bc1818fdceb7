// The NFS export driven over loopback: by a raw RPC client for what a well-behaved client never
// sends, and by libnfs, a real userspace NFS client, for the file operations.
#include "nfs/export.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/platform.h"
#include "nfs/attributes.h"
#include "nfs/rpc.h"
#include "nfs/status.h"
#include "nfs/xdr.h"
#include "testing/util.h"

namespace nfs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using xdr::Decoder;
using xdr::Encoder;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Short enough that the tests of stalled clients end soon.
ServerOptions testOptions() {
  ServerOptions options;
  options.recordTimeout = std::chrono::milliseconds(300);
  return options;
}

// The export of a temporary folder on a loopback port, served by two threads.
class Export {
 public:
  // The serving task and the close that ends it run on one strand, as in the service runner: the
  // task closes the listener once its loop ends, which must not overlap the close that ended it.
  // Without `createFolder`, the folder is left for the test to make.
  explicit Export(ServerOptions options = testOptions(), bool createFolder = true)
      : root_(dir_.path() + "/export"),
        strand_(asio::make_strand(io_.context())),
        acceptor_(io_.context()) {
    if (createFolder) fs::create_directories(root_);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    done_ = asio::co_spawn(strand_, ServeFolder(root_, acceptor_, options), asio::use_future);
  }
  ~Export() {
    asio::post(strand_, [this] { acceptor_.close(); });
    done_.wait();
    io_.Finish();
  }

  const std::string& root() const { return root_; }
  const std::string& base() const { return dir_.path(); }
  int port() const { return port_; }
  // libnfs mounts the directory part of a file's URL as the export: a file of the root is named
  // with a leading "//" so that it mounts "/" (with "nfs://host/name" it would mount an empty
  // path, which its traversal of the export list mishandles).
  std::string url(std::string_view path = "/") const {
    std::string prefix = path == "/" ? "nfs://127.0.0.1" : "nfs://127.0.0.1/";
    return prefix + std::string(path) + "?version=3&nfsport=" + std::to_string(port_) +
           "&mountport=" + std::to_string(port_);
  }

 private:
  core::testing::TempDir dir_;
  std::string root_;
  core::testing::IoThreads io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::future<core::Result<void>> done_;
};

struct RpcReply {
  std::uint32_t xid = 0, accept = 0;
  std::string body;
};

// A blocking RPC client over one TCP connection.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }

  static std::string CallRecord(std::uint32_t xid, std::uint32_t program, std::uint32_t procedure,
                                std::string_view args, std::uint32_t version = 3,
                                std::uint32_t type = 0) {
    std::string out;
    Encoder e(out);
    for (std::uint32_t v : {xid, type, 2u, program, version, procedure, 0u, 0u, 0u, 0u}) e.U32(v);
    out += args;
    return out;
  }
  static std::string Marked(std::string_view record, bool last = true) {
    std::string out(4, '\0');
    xdr::PutU32(out.data(), (last ? 0x80000000u : 0) | static_cast<std::uint32_t>(record.size()));
    return out + std::string(record);
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  RpcReply Receive() {
    std::string mark = readExactly(4);
    std::uint32_t m = xdr::GetU32(mark.data());
    EXPECT_TRUE(m & 0x80000000u);
    std::string reply = readExactly(m & 0x7fffffff);
    RpcReply r;
    Decoder d(reply);
    std::uint32_t type = 0, status = 0, flavor = 0;
    std::string_view verf;
    d.U32(r.xid);
    d.U32(type);
    d.U32(status);
    d.U32(flavor);
    d.Opaque(verf);
    d.U32(r.accept);
    EXPECT_TRUE(d.ok() && type == 1 && status == 0);
    r.body = reply.substr(reply.size() - d.remaining());
    return r;
  }
  RpcReply Call(std::uint32_t program, std::uint32_t procedure, std::string_view args,
                std::uint32_t version = 3) {
    Send(Marked(CallRecord(++xid_, program, procedure, args, version)));
    RpcReply r = Receive();
    EXPECT_EQ(r.xid, xid_);
    return r;
  }
  // Sends without failing the test: false once the connection is gone.
  bool TrySend(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Whether the server closed the connection (within a bounded wait): its end of stream, or a
  // reset when it closed with bytes of ours unread.
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // The root handle from MOUNT.
  std::string Mount() {
    auto [status, handle] = MountFolder("/");
    EXPECT_EQ(status, 0u);
    return handle;
  }
  // MOUNT's status for the folder, and its handle.
  std::pair<std::uint32_t, std::string> MountFolder(std::string_view folder) {
    std::string args;
    Encoder(args).Opaque(folder);
    RpcReply r = Call(kProgramMount, 1, args);
    Decoder d(r.body);
    std::uint32_t status = 1;
    std::string_view handle;
    d.U32(status);
    if (status == 0) d.Opaque(handle);
    return {status, std::string(handle)};
  }
  // An NFS call's status and the rest of its body.
  std::pair<std::uint32_t, std::string> Nfs(std::uint32_t procedure, std::string_view args) {
    RpcReply r = Call(kProgramNfs, procedure, args);
    EXPECT_EQ(r.accept, 0u);
    if (r.body.size() < 4) return {UINT32_MAX, {}};
    return {xdr::GetU32(r.body.data()), r.body.substr(4)};
  }
  // One READDIRPLUS page of the directory.
  struct PlusEntry {
    std::string name;
    std::uint64_t cookie = 0;
    std::optional<std::string> attrs;  // the fattr3 record
    std::optional<std::string> handle;
  };
  struct PlusPage {
    std::uint32_t status = 0;
    std::uint64_t verifier = 0;
    std::vector<PlusEntry> entries;  // "." and ".." included
    bool eof = false;
    std::size_t size = 0;  // of the reply's body, its status included
  };
  PlusPage ReadDirPlus(const std::string& dir, std::uint64_t cookie, std::uint64_t verifier,
                       std::uint32_t dirCount = 8192, std::uint32_t maxCount = 32768) {
    std::string args;
    Encoder e(args);
    e.Opaque(dir);
    e.U64(cookie);
    e.U64(verifier);
    e.U32(dirCount);
    e.U32(maxCount);
    auto [status, rest] = Nfs(17, args);
    PlusPage page{status, 0, {}, false, rest.size() + 4};
    if (status != 0) return page;
    Decoder d(rest);
    bool present = false, next = false;
    std::string_view field;
    d.Bool(present);
    if (present) d.Fixed(field, 84);
    d.U64(page.verifier);
    while (d.Bool(next) && next) {
      PlusEntry entry;
      std::uint64_t id = 0;
      d.U64(id);
      d.Opaque(field);
      entry.name = field;
      d.U64(entry.cookie);
      if (d.Bool(present) && present && d.Fixed(field, 84)) entry.attrs = std::string(field);
      if (d.Bool(present) && present && d.Opaque(field)) entry.handle = std::string(field);
      page.entries.push_back(std::move(entry));
    }
    d.Bool(page.eof);
    EXPECT_TRUE(d.ok());
    return page;
  }

  std::pair<std::uint32_t, std::string> Lookup(const std::string& dir, std::string_view name) {
    std::string args;
    Encoder e(args);
    e.Opaque(dir);
    e.Opaque(name);
    auto [status, rest] = Nfs(3, args);
    std::string_view handle;
    Decoder d(rest);
    d.Opaque(handle);
    return {status, status == 0 ? std::string(handle) : rest};
  }

 private:
  std::string readExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("connection ended");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  int fd_;
  std::uint32_t xid_ = 0;
};

std::string handleArg(std::string_view handle) {
  std::string a;
  Encoder(a).Opaque(handle);
  return a;
}

TEST(NfsExport, AnswersRpcEdgeCases) {
  Export ex(ServerOptions{});  // the default deadlines: a 16 MiB record takes its time
  RawClient c(ex.port());
  // Unknown procedure and program: PROC_UNAVAIL with no body; version 2 is served like 3.
  EXPECT_EQ(c.Call(kProgramNfs, 22, "").accept, kAcceptProcUnavail);
  EXPECT_EQ(c.Call(kProgramNfs, 22, "").body, "");
  EXPECT_EQ(c.Call(100021, 1, "").accept, kAcceptProcUnavail);
  EXPECT_EQ(c.Call(kProgramMount, 6, "").accept, kAcceptProcUnavail);
  // The MOUNT calls every client may make: EXPORT lists "/" for everyone, DUMP no mounts,
  // UMNTALL an empty reply.
  const std::pair<std::uint32_t, std::string> mountCalls[] = {
      {5, std::string("\0\0\0\1\0\0\0\1/\0\0\0\0\0\0\0\0\0\0\0", 20)},
      {2, std::string(4, '\0')},
      {4, ""},
  };
  for (const auto& [procedure, body] : mountCalls) {
    RpcReply r = c.Call(kProgramMount, procedure, "");
    EXPECT_EQ(r.accept, kAcceptSuccess) << procedure;
    EXPECT_EQ(r.body, body) << procedure;
  }
  EXPECT_EQ(c.Call(kProgramNfs, 0, "", 2).accept, kAcceptSuccess);

  // Two calls back to back are answered in order with their own xids.
  c.Send(RawClient::Marked(RawClient::CallRecord(100, kProgramNfs, 0, "")) +
         RawClient::Marked(RawClient::CallRecord(101, kProgramMount, 0, "")));
  EXPECT_EQ(c.Receive().xid, 100u);
  EXPECT_EQ(c.Receive().xid, 101u);

  // Every MNT gives the root's one handle.
  std::string root1 = c.Mount(), root2 = c.Mount();
  EXPECT_EQ(root1.size(), 16u);
  EXPECT_EQ(root1, root2);
  EXPECT_EQ(c.Nfs(1, handleArg(root1)).first, 0u);
  EXPECT_EQ(c.Nfs(1, handleArg(root2)).first, 0u);

  // FSINFO and PATHCONF: the object's attributes, then the export's fixed values.
  {
    auto [status, rest] = c.Nfs(19, handleArg(root1));
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(rest.size(), 4u + 84u + 48u);
    constexpr std::uint32_t kMax = 16 * 1024 * 1024, kPreferred = 1024 * 1024;
    EXPECT_EQ(xdr::GetU32(rest.data() + 88), kMax);         // rtmax
    EXPECT_EQ(xdr::GetU32(rest.data() + 92), kPreferred);   // rtpref
    EXPECT_EQ(xdr::GetU32(rest.data() + 100), kMax);        // wtmax
    EXPECT_EQ(xdr::GetU32(rest.data() + 104), kPreferred);  // wtpref
    EXPECT_EQ(xdr::GetU32(rest.data() + 112), 64u * 1024);  // dtpref
    EXPECT_EQ(xdr::GetU32(rest.data() + 132), 0x1Bu);   // properties
    std::tie(status, rest) = c.Nfs(20, handleArg(root1));
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(rest.size(), 4u + 84u + 24u);
    EXPECT_EQ(xdr::GetU32(rest.data() + 92), 255u);  // name_max
    EXPECT_EQ(rest.substr(96), std::string("\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\1", 16));
  }
  // A WRITE and a READ of the advertised maximum are served whole.
  {
    constexpr std::uint32_t kMax = 16 * 1024 * 1024;
    writeFile(ex.root() + "/max.bin", "");
    auto [status, file] = c.Lookup(root1, "max.bin");
    ASSERT_EQ(status, 0u);
    std::string args = handleArg(file);
    Encoder e(args);
    e.U64(0);     // offset
    e.U32(kMax);  // count
    e.U32(0);     // UNSTABLE
    e.Opaque(std::string(kMax, 'w'));
    EXPECT_EQ(c.Nfs(7, args).first, 0u);
    EXPECT_EQ(fs::file_size(ex.root() + "/max.bin"), kMax);
    args = handleArg(file);
    Encoder(args).U64(0);
    Encoder(args).U32(kMax);
    std::string rest;
    std::tie(status, rest) = c.Nfs(6, args);
    ASSERT_EQ(status, 0u);
    ASSERT_GE(rest.size(), 92u);
    EXPECT_EQ(xdr::GetU32(rest.data() + 88), kMax);  // count
  }

  // Many calls sent at once, more than are answered concurrently, then the end of the client's
  // writing: every reply comes, in request order, before the server closes. Fresh listings run
  // on the blocking pool and finish after the calls answered at once behind them.
  {
    RawClient burst(ex.port());
    std::string listArgs = handleArg(root1);
    Encoder list(listArgs);
    list.U64(0);  // cookie
    list.U64(0);  // verifier
    list.U32(512);
    list.U32(4096);
    std::string calls;
    for (std::uint32_t xid = 1; xid <= 50; ++xid) {
      std::uint32_t proc = xid % 5 == 0 ? 17 : xid % 2;  // READDIRPLUS, GETATTR, NULL
      std::string args = proc == 17 ? listArgs : proc == 1 ? handleArg(root1) : "";
      calls += RawClient::Marked(RawClient::CallRecord(xid, kProgramNfs, proc, args));
    }
    burst.Send(calls);
    burst.ShutdownWrite();
    for (std::uint32_t xid = 1; xid <= 50; ++xid) EXPECT_EQ(burst.Receive().xid, xid);
    EXPECT_TRUE(burst.Closed());
  }

  // Handles of other lengths or unknown ones are STALE, with the procedure's error body.
  for (const std::string& bad : {root1.substr(0, 15), root1 + "x", std::string(16, 'z')}) {
    EXPECT_EQ(c.Nfs(1, handleArg(bad)).first, kNfsErrStale);
    auto [status, rest] = c.Lookup(bad, "x");
    EXPECT_EQ(status, kNfsErrStale);
    EXPECT_EQ(rest, std::string(4, '\0'));
  }
  // Truncated arguments are INVAL.
  EXPECT_EQ(c.Nfs(1, "\0\0").first, kNfsErrInval);
  std::string tooBig;
  Encoder(tooBig).U32(1u << 30);
  EXPECT_EQ(c.Nfs(6, tooBig).first, kNfsErrInval);
}

TEST(NfsExport, ClosesConnectionsOnBadFraming) {
  Export ex;
  std::string call = RawClient::CallRecord(1, kProgramNfs, 0, "");
  const std::pair<const char*, std::string> cases[] = {
      {"no last-fragment bit", RawClient::Marked(call, false)},
      {"39 bytes", RawClient::Marked(call.substr(0, 39))},
      {"a REPLY", RawClient::Marked(RawClient::CallRecord(1, kProgramNfs, 0, "", 3, 1))},
      {"absurd length", std::string("\xff\xff\xff\xff", 4) + call},
      {"half a record, then silence", RawClient::Marked(call + std::string(100, '\0')).substr(0, 60)},
      {"a mark cut short", std::string("\x80\0", 2)},
  };
  for (const auto& [name, bytes] : cases) {
    RawClient c(ex.port());
    c.Send(bytes);
    EXPECT_TRUE(c.Closed()) << name;
  }
  // The server still serves.
  RawClient c(ex.port());
  EXPECT_EQ(c.Call(kProgramNfs, 0, "").accept, kAcceptSuccess);
}

// The sockets the process holds open.
std::size_t openSockets() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/dev/fd")) {
    std::error_code ec;
    n += fs::is_socket(entry.path(), ec) ? 1 : 0;
  }
  return n;
}

// A thousand connections at once, a third of them stopping halfway through a record and a third
// idle: the server answers the rest and a newcomer, closes the stalled ones when their read
// times out, and gives back every descriptor once the clients are gone.
TEST(NfsExport, SurvivesAThousandConnections) {
  constexpr int kConnections = 1000;
  core::RaiseOpenFileLimit();  // as the daemon does: both ends of every connection live here
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2 * kConnections + 200) {
    GTEST_SKIP() << "open-file limit " << limit.rlim_cur << " is too low";
  }
  Export ex;
  std::size_t before = openSockets();  // the listener's
  std::string call = RawClient::CallRecord(7, kProgramNfs, 0, "");
  std::string half = RawClient::Marked(call + std::string(100, '\0')).substr(0, 60);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(ex.port()));
    if (i % 3 == 0) clients.back()->Send(half);
    if (i % 3 == 1) clients.back()->Send(RawClient::Marked(call));
  }
  for (int i = 1; i < kConnections; i += 3) ASSERT_EQ(clients[i]->Receive().xid, 7u) << i;
  {
    RawClient newcomer(ex.port());
    std::string root = newcomer.Mount();
    EXPECT_EQ(newcomer.Nfs(1, handleArg(root)).first, 0u);
  }
  for (int i = 0; i < kConnections; i += 3) ASSERT_TRUE(clients[i]->Closed()) << i;
  clients.clear();
  EXPECT_TRUE(core::testing::WaitFor([&] { return openSockets() <= before; }))
      << openSockets() << " sockets open, " << before << " before";
  RawClient after(ex.port());
  EXPECT_EQ(after.Call(kProgramNfs, 0, "").accept, kAcceptSuccess);
}

// Past 7/8 of the cap each new connection closes the one waiting longest for its next request,
// so a flood of idle connections never keeps a real client out; a client feeding a record a byte
// at a time is cut by the record's deadline however often a byte comes; an idle connection is
// closed by the idle deadline, whether it has made calls or not.
TEST(NfsExport, IdleAndDribblingClientsNeverKeepAMountOut) {
  std::string call = RawClient::CallRecord(1, kProgramNfs, 0, "");
  {
    // A cap with a few places of room above 7/8 of it, as the real cap of 1,024 has 128: a
    // connection closed to make room holds its place until its task has ended, and a mount opens
    // one connection after the other.
    ServerOptions options;
    options.maxConnections = 32;
    options.idleTimeout = std::chrono::minutes(1);
    Export ex(options);
    writeFile(ex.root() + "/hello.txt", "hello\n");
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<RawClient>(ex.port()));
    EXPECT_TRUE(flood.front()->Closed());  // the longest idle made room

    EXPECT_EQ(core::testing::Shell("nfs-cat '" + ex.url("/hello.txt") + "' 2>&1"), "hello\n");
    RawClient after(ex.port());
    EXPECT_EQ(after.Call(kProgramNfs, 0, "").accept, kAcceptSuccess);
  }
  {
    ServerOptions options = testOptions();
    options.idleTimeout = std::chrono::milliseconds(300);
    Export ex(options);
    RawClient dribbler(ex.port());
    std::string record = RawClient::Marked(call + std::string(1000, '\0'));
    std::atomic<bool> stop = false;
    std::thread feed([&] {
      for (std::size_t i = 0; i < record.size() && !stop; ++i) {
        if (!dribbler.TrySend(record.substr(i, 1))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    RawClient silent(ex.port()), answered(ex.port());
    EXPECT_EQ(answered.Call(kProgramNfs, 0, "").accept, kAcceptSuccess);
    EXPECT_TRUE(silent.Closed());
    EXPECT_TRUE(answered.Closed());
    // A byte every 50 ms, far more often than either deadline: cut all the same.
    EXPECT_TRUE(dribbler.Closed());
    stop = true;
    feed.join();
  }
}

// A folder that does not exist when serving starts: a mount is refused at once, and the folder is
// served as soon as it exists.
TEST(NfsExport, FolderThatAppearsLaterIsServed) {
  Export ex(testOptions(), false);
  {
    RawClient c(ex.port());
    std::string args;
    Encoder(args).Opaque("/");
    RpcReply r = c.Call(kProgramMount, 1, args);
    EXPECT_EQ(r.accept, kAcceptSuccess);
    EXPECT_EQ(r.body, std::string("\0\0\0\2", 4));  // MNT3ERR_NOENT
  }
  fs::create_directories(ex.root());
  writeFile(ex.root() + "/late.txt", "late\n");
  EXPECT_EQ(core::testing::Shell("nfs-cat '" + ex.url("/late.txt") + "' 2>&1"), "late\n");
}

// MNT of a folder below the export answers that folder's handle (the one its path has), the
// path cleaned as below the root and its links confined; what is no folder is refused. A real
// client mounting the folder of a file's URL reads the file there.
TEST(NfsExport, MountsAFolderBelowTheExport) {
  Export ex;
  fs::create_directories(ex.root() + "/docs/deep");
  writeFile(ex.root() + "/docs/deep/f.txt", "deep\n");
  writeFile(ex.root() + "/f.txt", "top\n");
  fs::create_directory_symlink(ex.base(), ex.root() + "/out");
  RawClient c(ex.port());
  std::string root = c.Mount();
  auto [found, docs] = c.Lookup(root, "docs");
  ASSERT_EQ(found, 0u);
  const std::pair<std::string, std::pair<std::uint32_t, std::string>> cases[] = {
      {"/", {0, root}},
      {"", {0, root}},
      {"/docs", {0, docs}},
      {"docs/./deep/..//", {0, docs}},
      {"/../../docs", {0, docs}},
      {"/missing", {2, ""}},     // MNT3ERR_NOENT
      {"/f.txt", {20, ""}},      // MNT3ERR_NOTDIR
      {"/out", {13, ""}},        // MNT3ERR_ACCES: the link leads outside
      {"/out/export", {13, ""}},
  };
  for (const auto& [folder, want] : cases) {
    EXPECT_EQ(c.MountFolder(folder), want) << folder;
  }
  std::string url = "nfs://127.0.0.1/docs/deep/f.txt?version=3&nfsport=" + std::to_string(ex.port()) +
                    "&mountport=" + std::to_string(ex.port()) + "&auto-traverse-mounts=0";
  EXPECT_EQ(core::testing::Shell("nfs-cat '" + url + "' 2>&1"), "deep\n");
}

TEST(NfsExport, LookupReadAndDirectoryListing) {
  Export ex;
  writeFile(ex.root() + "/ten.txt", "0123456789");
  writeFile(ex.root() + "/B", "");
  writeFile(ex.root() + "/a", "");
  fs::create_directory(ex.root() + "/d");
  RawClient c(ex.port());
  std::string root = c.Mount();

  EXPECT_EQ(c.Lookup(root, "..").first, kNfsErrAcces);
  auto [dotStatus, dot] = c.Lookup(root, ".");
  EXPECT_EQ(dotStatus, 0u);
  EXPECT_EQ(dot, root);
  EXPECT_EQ(c.Lookup(root, "TEN.TXT").first, kNfsErrNoEnt);
  EXPECT_EQ(c.Lookup(root, "d/../ten.txt").first, kNfsErrNoEnt);
  auto [st, ten] = c.Lookup(root, "ten.txt");
  ASSERT_EQ(st, 0u);
  auto [dirStatus, d] = c.Lookup(root, "d");
  ASSERT_EQ(dirStatus, 0u);
  EXPECT_EQ(c.Lookup(d, "..").first, 0u);

  auto read = [&](const std::string& h, std::uint64_t offset, std::uint32_t count) {
    std::string args;
    Encoder e(args);
    e.Opaque(h);
    e.U64(offset);
    e.U32(count);
    auto [status, rest] = c.Nfs(6, args);
    struct Out {
      std::uint32_t status, count = 0;
      bool eof = false;
      std::string data;
    } out{status, 0, false, {}};
    if (status != 0) return out;
    Decoder dec(rest);
    bool present = false;
    std::string_view attrs, data;
    dec.Bool(present);
    dec.Fixed(attrs, 84);
    dec.U32(out.count);
    dec.Bool(out.eof);
    dec.Opaque(data);
    EXPECT_TRUE(dec.ok());
    out.data = data;
    return out;
  };
  auto whole = read(ten, 0, 65536);
  EXPECT_EQ(whole.data, "0123456789");
  EXPECT_TRUE(whole.eof);
  auto past = read(ten, 10, 4096);
  EXPECT_EQ(past.count, 0u);
  EXPECT_TRUE(past.eof);
  auto middle = read(ten, 2, 3);
  EXPECT_EQ(middle.data, "234");
  EXPECT_FALSE(middle.eof);
  EXPECT_EQ(read(ten, UINT64_MAX - 1, 1u << 25).count, 0u);
  EXPECT_EQ(read(d, 0, 10).status, kNfsErrInval);  // a directory is not read
  // Reads of a file in memory, sent from the file after the reply's head: lengths that need
  // padding, a range that crosses the end, one after another on one connection.
  {
    std::string odd(300001, 'o');
    for (std::size_t i = 0; i < odd.size(); i += 4099) odd[i] = static_cast<char>('a' + i % 26);
    writeFile(ex.root() + "/odd", odd);
    auto [status, handle] = c.Lookup(root, "odd");
    ASSERT_EQ(status, 0u);
    struct Case {
      std::uint64_t offset;
      std::uint32_t count;
    };
    for (Case k : {Case{0, 65536}, Case{1, 100001}, Case{250000, 65536}, Case{3, 1 << 20},
                   Case{0, 300001}, Case{262144, 40000}}) {
      SCOPED_TRACE(std::to_string(k.offset) + "+" + std::to_string(k.count));
      auto got = read(handle, k.offset, k.count);
      std::string want = odd.substr(k.offset, k.count);
      EXPECT_EQ(got.count, want.size());
      EXPECT_EQ(got.eof, k.offset + want.size() == odd.size());
      EXPECT_TRUE(got.data == want);
    }
    fs::remove(ex.root() + "/odd");
  }
  // Pages dropped from memory: the read that started inline finishes on the blocking pool.
  {
    std::string big(1 << 20, 'q');
    big[12345] = 'Q';
    writeFile(ex.root() + "/big", big);
    int fd = ::open((ex.root() + "/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    auto [status, handle] = c.Lookup(root, "big");
    ASSERT_EQ(status, 0u);
    auto all = read(handle, 0, 1 << 20);
    EXPECT_EQ(all.count, 1u << 20);
    EXPECT_TRUE(all.eof);
    EXPECT_TRUE(all.data == big);
    fs::remove(ex.root() + "/big");
  }

  auto readdir = [&](std::uint64_t cookie, std::uint64_t verifier, std::uint32_t count) {
    std::string args;
    Encoder e(args);
    e.Opaque(root);
    e.U64(cookie);
    e.U64(verifier);
    e.U32(count);
    auto [status, rest] = c.Nfs(16, args);
    struct Out {
      std::uint32_t status;
      std::uint64_t verifier = 0;
      std::vector<std::pair<std::string, std::uint64_t>> entries;
      bool eof = false;
      std::size_t size = 0;  // of the reply's body, its status included
    } out{status, 0, {}, false, rest.size() + 4};
    if (status != 0) return out;
    Decoder dec(rest);
    bool present = false, next = false;
    std::string_view attrs;
    dec.Bool(present);
    if (present) dec.Fixed(attrs, 84);
    dec.U64(out.verifier);
    while (dec.Bool(next) && next) {
      std::uint64_t id, ck;
      std::string_view name;
      dec.U64(id);
      dec.Opaque(name);
      dec.U64(ck);
      out.entries.emplace_back(name, ck);
    }
    dec.Bool(out.eof);
    EXPECT_TRUE(dec.ok());
    return out;
  };
  EXPECT_EQ(readdir(0, 0, 1023).status, kNfsErrTooSmall);
  // Pages are filled by the entries' real size up to the client's count, never past it: long
  // names make many pages.
  std::vector<std::string> want = {"B", "a", "d", "ten.txt"};
  for (int i = 0; i < 40; ++i) {
    want.push_back(std::string(1 + i * 37 % 200, static_cast<char>('e' + i % 20)) + std::to_string(i));
    writeFile(ex.root() + "/" + want.back(), "");
  }
  std::sort(want.begin(), want.end());
  auto first = readdir(0, 0, 1024);
  ASSERT_EQ(first.status, 0u);
  ASSERT_GE(first.entries.size(), 3u);
  EXPECT_EQ(first.entries[2].first, "B");  // byte order: "B" before "a"
  EXPECT_FALSE(first.eof);
  EXPECT_LE(first.size, 1024u);
  std::vector<std::string> names;
  for (std::size_t i = 2; i < first.entries.size(); ++i) names.push_back(first.entries[i].first);
  std::uint64_t cookie = first.entries.back().second;
  int pages = 1;
  for (; pages < 100; ++pages) {
    auto page = readdir(cookie, first.verifier, 1024);
    ASSERT_EQ(page.status, 0u);
    EXPECT_LE(page.size, 1024u);
    // Not the last page: the next entry (at most 236 bytes) did not fit.
    if (!page.eof) {
      EXPECT_GT(page.size + 236, 1024u);
    }
    for (auto& [name, ck] : page.entries) {
      names.push_back(name);
      cookie = ck;
    }
    if (page.eof) break;
  }
  EXPECT_EQ(names, want);
  EXPECT_LT(pages, 20);
  // READDIRPLUS: the reply within maxcount, the entries' directory information within dircount.
  {
    std::vector<std::string> plusNames;
    std::uint64_t ck = 0, verifier = 0;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = c.ReadDirPlus(root, ck, verifier, 512, 4096);
      ASSERT_EQ(page.status, 0u);
      EXPECT_LE(page.size, 4096u);
      verifier = page.verifier;
      std::size_t dirInfo = 0;
      for (const auto& entry : page.entries) {
        ck = entry.cookie;
        dirInfo += 24 + (entry.name.size() + 3) / 4 * 4;
        if (entry.name != "." && entry.name != "..") plusNames.push_back(entry.name);
      }
      EXPECT_LE(dirInfo, 512u);
      if (page.eof) break;
    }
    EXPECT_EQ(plusNames, want);
  }
  // A changed directory makes the old verifier a bad cookie once its listing is forgotten;
  // while remembered, the client keeps paging through the listing it started.
  writeFile(ex.root() + "/new", "");
  EXPECT_EQ(readdir(cookie, first.verifier, 1024).status, 0u);
  EXPECT_EQ(readdir(cookie, first.verifier ^ 1, 1024).status, kNfsErrBadCookie);
}

TEST(NfsExport, WriteProceduresCheckNamesAndStability) {
  Export ex;
  fs::create_directory(ex.root() + "/full");
  writeFile(ex.root() + "/full/x", "x");
  writeFile(ex.root() + "/hundred", std::string(100, 'h'));
  RawClient c(ex.port());
  std::string root = c.Mount();

  auto create = [&](std::string_view name, std::uint32_t how) {
    std::string args;
    Encoder e(args);
    e.Opaque(root);
    e.Opaque(name);
    e.U32(how);
    if (how == 2) {
      e.Fixed("verifier");
    } else {
      for (int i = 0; i < 4; ++i) e.Bool(false);
      e.U32(0);
      e.U32(0);
    }
    return c.Nfs(8, args).first;
  };
  EXPECT_EQ(create("hundred", 1), kNfsErrExist);
  EXPECT_EQ(create("hundred", 0), 0u);
  EXPECT_EQ(fs::file_size(ex.root() + "/hundred"), 0u);
  EXPECT_EQ(create("full", 0), kNfsErrExist);
  EXPECT_EQ(create("excl", 2), kNfsErrNotSupp);
  EXPECT_EQ(create(std::string(255, 'n'), 0), 0u);
  EXPECT_EQ(create(std::string(256, 'n'), 0), kNfsErrNameTooLong);
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(create(bad, 0), kNfsErrInval) << bad;
  }

  auto dirop = [&](std::uint32_t proc, std::string_view name) {
    std::string args;
    Encoder e(args);
    e.Opaque(root);
    e.Opaque(name);
    return c.Nfs(proc, args).first;
  };
  EXPECT_EQ(dirop(12, "full"), kNfsErrIO);  // not empty
  EXPECT_EQ(dirop(13, "hundred"), 0u);          // RMDIR of a file removes it
  EXPECT_FALSE(fs::exists(ex.root() + "/hundred"));
  EXPECT_EQ(dirop(12, ".."), kNfsErrInval);
  EXPECT_EQ(dirop(12, "missing"), kNfsErrNoEnt);

  auto mknod = [&](std::string_view name, std::uint32_t type) {
    std::string args;
    Encoder e(args);
    e.Opaque(root);
    e.Opaque(name);
    e.U32(type);
    for (int i = 0; i < 4; ++i) e.Bool(false);
    e.U32(0);
    e.U32(0);
    e.U32(1);  // major / minor of a device
    e.U32(5);
    return c.Nfs(11, args).first;
  };
  EXPECT_EQ(mknod("chr", kTypeCharacter), kNfsErrAcces);
  EXPECT_EQ(mknod("blk", kTypeBlock), kNfsErrAcces);
  EXPECT_EQ(mknod("reg", kTypeRegular), kNfsErrBadType);
  EXPECT_EQ(mknod("fifo", kTypeFifo), 0u);
  EXPECT_TRUE(fs::is_fifo(ex.root() + "/fifo"));
  EXPECT_FALSE(fs::exists(ex.root() + "/chr"));
  EXPECT_FALSE(fs::exists(ex.root() + "/blk"));

  // A FIFO is neither read nor written, and never stalls the server.
  auto [fst, fifo] = c.Lookup(root, "fifo");
  ASSERT_EQ(fst, 0u);
  std::string readArgs;
  Encoder re(readArgs);
  re.Opaque(fifo);
  re.U64(0);
  re.U32(10);
  EXPECT_EQ(c.Nfs(6, readArgs).first, kNfsErrInval);

  auto write = [&](const std::string& h, std::uint32_t stable, std::uint32_t count,
                   std::string_view data) {
    std::string args;
    Encoder e(args);
    e.Opaque(h);
    e.U64(0);
    e.U32(count);
    e.U32(stable);
    e.Opaque(data);
    return c.Nfs(7, args);
  };
  EXPECT_EQ(write(fifo, 2, 1, "x").first, kNfsErrInval);
  EXPECT_EQ(write(root, 2, 1, "x").first, kNfsErrInval);
  ASSERT_EQ(create("w", 0), 0u);
  auto [wst, w] = c.Lookup(root, "w");
  EXPECT_EQ(write(w, 3, 1, "x").first, kNfsErrInval);
  std::string verifier;
  for (std::uint32_t stable : {0u, 1u, 2u}) {
    auto [status, rest] = write(w, stable, 10, std::string(20, 'w'));
    ASSERT_EQ(status, 0u);
    Decoder d(rest);
    bool present;
    std::string_view skip, verf;
    std::uint32_t count = 0, committed = 9;
    d.Bool(present);
    if (present) d.Fixed(skip, 24);
    d.Bool(present);
    if (present) d.Fixed(skip, 84);
    d.U32(count);
    d.U32(committed);
    d.Fixed(verf, 8);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(committed, stable);  // what was asked is what was done
    if (!verifier.empty()) {
      EXPECT_EQ(verf, verifier);
    }
    verifier = verf;
  }
  EXPECT_EQ(readFile(ex.root() + "/w"), std::string(10, 'w'));
  std::string commitArgs;
  Encoder ce(commitArgs);
  ce.Opaque(w);
  ce.U64(0);
  ce.U32(0);
  auto [cst, crest] = c.Nfs(21, commitArgs);
  ASSERT_EQ(cst, 0u);
  EXPECT_EQ(crest.substr(crest.size() - 8), verifier);
}

// Symbolic links that leave the folder are neither followed nor written through.
TEST(NfsExport, LinksOutOfTheFolderAreRefused) {
  Export ex;
  writeFile(ex.base() + "/secret", "secret");
  fs::create_symlink(ex.base() + "/secret", ex.root() + "/abs");
  fs::create_symlink("../secret", ex.root() + "/rel");
  RawClient c(ex.port());
  std::string root = c.Mount();
  for (const char* name : {"abs", "rel"}) {
    auto [st, h] = c.Lookup(root, name);
    ASSERT_EQ(st, 0u) << name;  // the link itself is inside
    std::string args;
    Encoder e(args);
    e.Opaque(h);
    e.U64(0);
    e.U32(100);
    EXPECT_EQ(c.Nfs(6, args).first, kNfsErrAcces) << name;
    std::string w;
    Encoder we(w);
    we.Opaque(h);
    we.U64(0);
    we.U32(1);
    we.U32(2);
    we.Opaque("X");
    EXPECT_NE(c.Nfs(7, w).first, 0u) << name;
  }
  EXPECT_EQ(readFile(ex.base() + "/secret"), "secret");
}

// libnfs as the client: mount, list, copy in and out, and the file operations.
class LibNfs {
 public:
  explicit LibNfs(const Export& ex) : nfs_(nfs_init_context()) {
    url_ = nfs_parse_url_dir(nfs_, ex.url().c_str());
    if (url_ == nullptr || nfs_mount(nfs_, url_->server, url_->path) != 0) {
      throw std::runtime_error(std::string("mount: ") + nfs_get_error(nfs_));
    }
  }
  ~LibNfs() {
    nfs_destroy_url(url_);
    nfs_destroy_context(nfs_);
  }
  nfs_context* get() { return nfs_; }
  std::string error() { return nfs_get_error(nfs_); }

 private:
  nfs_context* nfs_;
  nfs_url* url_ = nullptr;
};

TEST(NfsExport, LibnfsToolsListAndCopy) {
  Export ex;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  writeFile(ex.root() + "/big.bin", big);
  writeFile(ex.root() + "/hello.txt", "hello\n");
  fs::create_directory(ex.root() + "/sub");
  // Enough entries for many pages, their names made in an order far from the sorted one.
  std::vector<std::string> want = {"big.bin", "hello.txt", "sub"};
  for (int i = 0; i < 300; ++i) {
    want.push_back("n" + std::to_string(i * 7919 % 1000));
    writeFile(ex.root() + "/" + want.back(), "");
  }
  std::sort(want.begin(), want.end());

  // nfs-ls prints the entries in the reverse of the server's order, each name last on its line.
  std::istringstream listing(core::testing::Shell("nfs-ls '" + ex.url() + "' 2>&1"));
  std::vector<std::string> names;
  for (std::string line; std::getline(listing, line);) {
    names.insert(names.begin(), line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(core::testing::Shell("nfs-cat '" + ex.url("/hello.txt") + "' 2>&1"), "hello\n");

  std::string out = ex.base() + "/out.bin";
  core::testing::Shell("nfs-cp '" + ex.url("/big.bin") + "' " + out + " 2>&1");
  EXPECT_TRUE(readFile(out) == big);
  std::string in = core::testing::Shell("nfs-cp " + out + " '" + ex.url("/copy.bin") + "' 2>&1");
  EXPECT_TRUE(readFile(ex.root() + "/copy.bin") == big) << in;
}

TEST(NfsExport, LibnfsFileOperations) {
  Export ex;
  LibNfs client(ex);
  nfs_context* n = client.get();
  ASSERT_EQ(nfs_mkdir(n, "/dir"), 0) << client.error();
  EXPECT_TRUE(fs::is_directory(ex.root() + "/dir"));
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(n, "/dir/f.txt", 0644, &fh), 0) << client.error();
  const char text[] = "some text";
  EXPECT_EQ(nfs_write(n, fh, sizeof text - 1, const_cast<char*>(text)), int(sizeof text - 1));
  EXPECT_EQ(nfs_fsync(n, fh), 0) << client.error();
  nfs_close(n, fh);
  EXPECT_EQ(readFile(ex.root() + "/dir/f.txt"), "some text");

  ASSERT_EQ(nfs_truncate(n, "/dir/f.txt", 4), 0) << client.error();
  EXPECT_EQ(readFile(ex.root() + "/dir/f.txt"), "some");
  ASSERT_EQ(nfs_chmod(n, "/dir/f.txt", 0600), 0) << client.error();
  EXPECT_EQ(fs::status(ex.root() + "/dir/f.txt").permissions(), fs::perms(0600));

  ASSERT_EQ(nfs_symlink(n, "f.txt", "/dir/l"), 0) << client.error();
  char target[256] = {};
  ASSERT_EQ(nfs_readlink(n, "/dir/l", target, sizeof target), 0) << client.error();
  EXPECT_STREQ(target, "f.txt");
  ASSERT_EQ(nfs_symlink(n, "/dir/f.txt", "/abs"), 0) << client.error();
  ASSERT_EQ(nfs_readlink(n, "/abs", target, sizeof target), 0) << client.error();
  EXPECT_STREQ(target, "/dir/f.txt");
  EXPECT_EQ(fs::read_symlink(ex.root() + "/abs").string(),
            fs::canonical(ex.root()).string() + "/dir/f.txt");

  ASSERT_EQ(nfs_link(n, "/dir/f.txt", "/hard"), 0) << client.error();
  EXPECT_TRUE(fs::equivalent(ex.root() + "/dir/f.txt", ex.root() + "/hard"));

  ASSERT_EQ(nfs_rename(n, "/dir/f.txt", "/renamed.txt"), 0) << client.error();
  EXPECT_EQ(readFile(ex.root() + "/renamed.txt"), "some");
  ASSERT_EQ(nfs_unlink(n, "/renamed.txt"), 0) << client.error();
  ASSERT_EQ(nfs_unlink(n, "/dir/l"), 0) << client.error();
  ASSERT_EQ(nfs_rmdir(n, "/dir"), 0) << client.error();
  EXPECT_FALSE(fs::exists(ex.root() + "/dir"));

  struct nfs_stat_64 st {};
  EXPECT_NE(nfs_stat64(n, "/missing", &st), 0);
  ASSERT_EQ(nfs_stat64(n, "/hard", &st), 0) << client.error();
  EXPECT_EQ(st.nfs_size, 4u);
}

// What a client lists of the export's root: every entry's name with its size and modification
// time as READDIRPLUS answers them, and the listing's verifier. Pages go on under the verifier of
// the first, as clients page.
struct Listed {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> entries;  // size, mtime in ns
  std::uint64_t verifier = 0;
};
Listed listRoot(RawClient& c, const std::string& root, std::uint64_t verifier = 0) {
  Listed out;
  std::uint64_t cookie = 0;
  for (int pages = 0; pages < 100; ++pages) {
    auto page = c.ReadDirPlus(root, cookie, verifier, 512, 4096);
    EXPECT_EQ(page.status, 0u);
    if (page.status != 0) break;
    out.verifier = verifier = page.verifier;
    for (const auto& entry : page.entries) {
      cookie = entry.cookie;
      if (entry.name == "." || entry.name == "..") continue;
      EXPECT_TRUE(entry.attrs) << entry.name;
      if (!entry.attrs) continue;
      const char* a = entry.attrs->data();
      out.entries[entry.name] = {xdr::GetU64(a + 20),
                                 std::int64_t{xdr::GetU32(a + 68)} * 1'000'000'000 +
                                     xdr::GetU32(a + 72)};
    }
    if (page.eof) break;
  }
  return out;
}

// What the file system says of the folder at this moment, in the same form.
std::map<std::string, std::pair<std::uint64_t, std::int64_t>> onDisk(const std::string& dir) {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().filename()] = {static_cast<std::uint64_t>(st.st_size),
                                    std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Listings are shared by the clients of a directory: after each change, made beside the server,
// every client lists what the folder holds, with the attributes its entries have now; a change of
// names changes the verifier, and a listing paged under an older verifier still shows current
// attributes.
TEST(NfsExport, ListingsFollowChangesAcrossClients) {
  Export ex;
  for (int i = 0; i < 60; ++i) writeFile(ex.root() + "/f" + std::to_string(i), "x");
  RawClient first(ex.port()), second(ex.port());
  std::string firstRoot = first.Mount(), secondRoot = second.Mount();
  Listed before = listRoot(first, firstRoot);
  EXPECT_EQ(before.entries, onDisk(ex.root()));
  EXPECT_EQ(listRoot(second, secondRoot).verifier, before.verifier);

  const std::string root = ex.root();
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"create", [&] { writeFile(root + "/new", "abc"); }},
      {"delete", [&] { fs::remove(root + "/f3"); }},
      {"rename", [&] { fs::rename(root + "/f4", root + "/g4"); }},
      {"touch a new file", [&] { writeFile(root + "/touched", ""); }},
      {"make a folder", [&] { fs::create_directory(root + "/sub"); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    Listed now = listRoot(second, secondRoot);
    EXPECT_EQ(now.entries, onDisk(root));
    EXPECT_NE(now.verifier, before.verifier);
    EXPECT_EQ(listRoot(first, firstRoot).entries, now.entries);
    before = now;
  }

  // Attribute changes leave the names (and the verifier) as they were.
  const std::pair<const char*, std::function<void()>> touches[] = {
      {"grow a file", [&] { writeFile(root + "/f1", std::string(1000, 'y')); }},
      {"touch a file", [&] {
         fs::last_write_time(root + "/f2", fs::file_time_type::clock::now() - std::chrono::hours(30));
       }},
      {"truncate a file", [&] { fs::resize_file(root + "/new", 1); }},
  };
  for (const auto& [what, change] : touches) {
    SCOPED_TRACE(what);
    change();
    // Paged under the old verifier: the remembered listing, with what the entries are now.
    Listed paged = listRoot(first, firstRoot, before.verifier);
    EXPECT_EQ(paged.verifier, before.verifier);
    EXPECT_EQ(paged.entries, onDisk(root));
    EXPECT_EQ(listRoot(second, secondRoot).entries, onDisk(root));
  }
}

// Two libnfs clients of one export see each other's changes in their listings.
TEST(NfsExport, LibnfsClientsListEachOthersChanges) {
  Export ex;
  writeFile(ex.root() + "/kept", "");
  LibNfs one(ex), two(ex);
  auto names = [](LibNfs& client) {
    std::vector<std::string> out;
    nfsdir* dir = nullptr;
    if (nfs_opendir(client.get(), "/", &dir) != 0) {
      ADD_FAILURE() << client.error();
      return out;
    }
    while (nfsdirent* entry = nfs_readdir(client.get(), dir)) {
      if (std::string_view(entry->name) != "." && std::string_view(entry->name) != "..") {
        out.emplace_back(entry->name);
      }
    }
    nfs_closedir(client.get(), dir);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(one), std::vector<std::string>{"kept"});
  EXPECT_EQ(names(two), std::vector<std::string>{"kept"});
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(one.get(), "/made", 0644, &fh), 0) << one.error();
  nfs_close(one.get(), fh);
  EXPECT_EQ(names(two), (std::vector<std::string>{"kept", "made"}));
  ASSERT_EQ(nfs_rename(two.get(), "/kept", "/moved"), 0) << two.error();
  EXPECT_EQ(names(one), (std::vector<std::string>{"made", "moved"}));
  ASSERT_EQ(nfs_unlink(one.get(), "/made"), 0) << one.error();
  EXPECT_EQ(names(two), std::vector<std::string>{"moved"});
}

// How long a race test runs: TARNWELL_RACE_SECONDS when set (bench/race_soak.sh), else the
// suite's short default.
std::chrono::milliseconds raceTime(std::chrono::milliseconds fallback) {
  const char* s = std::getenv("TARNWELL_RACE_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::chrono::seconds(std::atoi(s)) : fallback;
}

// A folder inside the export swapped in a loop with a link to a folder outside, while a client
// looks up, reads, lists and creates through it (handles kept from before a swap included):
// nothing outside is ever read, listed or written.
TEST(NfsExport, SwappedFolderNeverLeaksTheOutside) {
  Export ex;
  const std::string outside = ex.base() + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/passwd", "OUTSIDE-SECRET");
  writeFile(outside + "/outside-only", "OUTSIDE-SECRET");
  fs::create_directories(ex.root() + "/rdir");
  writeFile(ex.root() + "/rdir/passwd", "inside");
  fs::create_directory_symlink(outside, ex.root() + "/rlink");
  LibNfs client(ex);
  nfs_context* n = client.get();

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::string a = ex.root() + "/rdir", b = ex.root() + "/rlink";
    while (!stop) swaps += ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  });
  int reads = 0, leaks = 0;
  auto deadline = std::chrono::steady_clock::now() + raceTime(std::chrono::seconds(2));
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    nfsfh* fh = nullptr;
    if (nfs_open(n, "/rdir/passwd", O_RDONLY, &fh) == 0) {
      char buf[64];
      for (int again = 0; again < 3; ++again) {  // the handle outlives swaps
        int got = nfs_pread(n, fh, 0, sizeof buf, buf);
        if (got <= 0) continue;
        ++reads;
        leaks += std::string(buf, static_cast<std::size_t>(got)).find("OUTSIDE") != std::string::npos;
      }
      nfs_close(n, fh);
    }
    nfsdir* dir = nullptr;
    if (nfs_opendir(n, "/rdir", &dir) == 0) {
      while (nfsdirent* e = nfs_readdir(n, dir)) leaks += std::string_view(e->name) == "outside-only";
      nfs_closedir(n, dir);
    }
    std::string name = "/rdir/w" + std::to_string(i);
    if (nfs_creat(n, name.c_str(), 0644, &fh) == 0) {
      nfs_write(n, fh, 1, const_cast<char*>("x"));
      nfs_close(n, fh);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(leaks, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"outside-only", "passwd"}));
  EXPECT_EQ(readFile(outside + "/passwd"), "OUTSIDE-SECRET");
}

}  // namespace
}  // namespace nfs
