/*
 * Checks call parsing, error formatting, dispatch, placement and log levels without a network
 * connection. CallRecord builds the bytes of a call, ParseCall and a Dispatcher take them through
 * the real code, and ParseReply takes the finished reply apart again. Where a test goes on using a
 * parsed call, its record sits in a named string, because the call's views point into it. Some
 * tests use the real table from registeredHandlers(), while the dispatch test fills a small one of
 * its own.
 */
#include "nfs/rpc.h"

#include <gtest/gtest.h>

#include "nfs/log.h"
#include "testing/nfs_calls.h"

namespace nfs {
namespace {

using testing::CallRecord;
using testing::ParseReply;

TEST(Rpc, ParsesCallHeaders) {
  std::string record = CallRecord(9, 0, kProgramNfs, 3, "ARGS");  // the views point into it
  auto call = ParseCall(record);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->xid, 9u);
  EXPECT_EQ(call->program, kProgramNfs);
  EXPECT_EQ(call->procedure, 3u);
  EXPECT_EQ(call->cred, "cred");
  EXPECT_EQ(call->args, "ARGS");
  EXPECT_EQ(DescribeCall(*call), "RPC #9 (nfs.Lookup)");
  // The temporary record lives to the end of this statement, and DescribeCall uses only the
  // numbers in the call.
  EXPECT_EQ(DescribeCall(*ParseCall(CallRecord(1, 0, kProgramMount, 1))), "RPC #1 (mount.Mount)");
  EXPECT_EQ(DescribeCall(*ParseCall(CallRecord(2, 0, 100021, 4))), "RPC #2 (100021.4)");
  // The last NFS name is at 21, so 22 is the first number without one.
  EXPECT_EQ(ProcedureName(kProgramNfs, 22), "Unknown");

  // Each record fails at a different point or for a different value: the first has type 1, the
  // second is one byte under kMinCallSize, and the third is long enough but its type word reads
  // 0xffffffff.
  for (const std::string& bad : {CallRecord(1, 1, kProgramNfs, 0),            // a REPLY
                                 CallRecord(1, 0, kProgramNfs, 0).substr(0, 39),  // too short
                                 std::string(64, '\xff')}) {
    auto r = ParseCall(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid input");
  }
}

// The expected size is the 4-byte status plus the formatter's zeros, so kDoubleWcc gives 4 + 16 =
// 20. An error that brings its own body gets no zeros: 4 + 8 = 12 under the same formatter. Errors
// at the RPC level have an empty body whatever the formatter.
TEST(Rpc, FormatsErrorsPerFormatter) {
  struct Case {
    RpcError error;
    Formatter formatter;
    std::uint32_t accept;
    std::size_t bodySize;
  };
  const core::Error plain(core::ErrorKind::kInternal, "boom");
  const Case cases[] = {
      {RpcError::Status(13), Formatter::kBasic, kAcceptSuccess, 4},
      {RpcError::Status(13), Formatter::kOpAttr, kAcceptSuccess, 8},
      {RpcError::Status(13), Formatter::kWcc, kAcceptSuccess, 12},
      {RpcError::Status(13), Formatter::kDoubleWcc, kAcceptSuccess, 20},
      {RpcError::StatusWithBody(2, std::string(8, 'x')), Formatter::kDoubleWcc, kAcceptSuccess, 12},
      {RpcError::Other(plain), Formatter::kWcc, kAcceptSystemErr, 0},
      {RpcError::System(), Formatter::kOpAttr, kAcceptSystemErr, 0},
      {RpcError::ProcUnavailable(), Formatter::kWcc, kAcceptProcUnavail, 0},
  };
  for (const auto& c : cases) {
    auto [accept, body] = FormatError(c.error, c.formatter);
    EXPECT_EQ(accept, c.accept) << c.error.Text();
    ASSERT_EQ(body.size(), c.bodySize) << c.error.Text();
    // An empty body has no status word to read.
    if (c.bodySize > 0) {
      EXPECT_EQ(xdr::GetU32(body.data()), c.error.status());
    }
    // StatusWithBody is left out here, since its bytes after the status are its own and not zeros.
    if (c.error.kind() == RpcError::Kind::kStatus) {
      EXPECT_EQ(body.substr(4), std::string(c.bodySize - 4, '\0'));
    }
  }
  // These texts are compared letter for letter, so a change of wording has to be made here as
  // well.
  EXPECT_EQ(RpcError::Status(13).Text(), "Permission denied");
  EXPECT_EQ(RpcError::ProcUnavailable().Text(), "The requested procedure is unexported");
  EXPECT_EQ(RpcError::System().Text(), "memory allocation failure");
  EXPECT_EQ(StatusText(0), "Call Completed Successfull");
  EXPECT_EQ(StatusText(12345), "unknown");
}

// The accepted-reply header of a finished reply: mark, xid, REPLY, MSG_ACCEPTED, AUTH_NULL.
TEST(Rpc, DispatchesAndAnswersErrors) {
  // Each procedure of the made-up program 7 takes its own way through Dispatch: 1 fails with a
  // status, 2 with an RPC-level error, 3 returns without replying, 4 reads an argument and
  // replies, and 5 gives up when it may not block.
  Dispatcher d;
  ASSERT_TRUE(d.Register(7, 1, [](Request& r) -> ProcResult {
    r.reply.formatter = Formatter::kWcc;
    return std::unexpected(RpcError::Status(13));
  }));
  ASSERT_TRUE(d.Register(7, 2, [](Request& r) -> ProcResult {
    r.reply.formatter = Formatter::kWcc;
    return std::unexpected(RpcError::Other(core::Error(core::ErrorKind::kInternal, "x")));
  }));
  ASSERT_TRUE(d.Register(7, 3, [](Request&) -> ProcResult { return {}; }));
  ASSERT_TRUE(d.Register(7, 4, [](Request& r) -> ProcResult {
    std::uint32_t v = 0;
    if (!r.args.U32(v)) return std::unexpected(RpcError::Status(22));
    r.reply.Body().U32(v + 1);
    return {};
  }));
  ASSERT_TRUE(d.Register(7, 5, [](Request& r) -> ProcResult {
    if (!r.mayBlock) return std::unexpected(RpcError::WouldBlock());
    r.reply.Body().U32(1);
    return {};
  }));
  // The refused procedure must not replace the first: dispatch(1) below still expects status 13.
  auto again = d.Register(7, 1, [](Request&) -> ProcResult { return {}; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "already registered");

  // None of the procedures registered above touches the handler, so it can wrap a null pointer.
  NullAuthHandler handler(nullptr);
  std::array<char, 8> id{};
  // Leaves mayBlock at its default of true, so procedure 5 replies when called through here.
  auto dispatch = [&](std::uint32_t proc, std::string_view args = {}) {
    std::string record = CallRecord(5, 0, 7, proc, args);
    return ParseReply(d.Dispatch(*ParseCall(record), handler, id, "peer").bytes);
  };
  auto status = dispatch(1);
  EXPECT_EQ(status.xid, 5u);
  EXPECT_EQ(status.accept, kAcceptSuccess);
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  // 0x0d is status 13, and the 8 zeros come from kWcc, which the procedure set before it failed.
  EXPECT_EQ(status.body, std::string("\0\0\0\x0d", 4) + std::string(8, '\0'));
  EXPECT_EQ(dispatch(2).accept, kAcceptSystemErr);
  EXPECT_EQ(dispatch(2).body, "");
  EXPECT_EQ(dispatch(3).accept, kAcceptSystemErr);  // neither replied nor failed
  EXPECT_EQ(dispatch(9).accept, kAcceptProcUnavail);
  // 0x29 is 41, and the procedure answers with one more, 0x2a.
  EXPECT_EQ(dispatch(4, std::string("\0\0\0\x29", 4)).body, std::string("\0\0\0\x2a", 4));
  // A procedure that would wait for the disk where it may not gives up without an answer.
  std::string record = CallRecord(5, 0, 7, 5);
  // Compared as raw bytes and not parsed, since a call that gave up has not even a mark.
  EXPECT_EQ(d.Dispatch(*ParseCall(record), handler, id, "peer", false).bytes, "");
  EXPECT_EQ(dispatch(5).body, std::string("\0\0\0\1", 4));
}

TEST(Rpc, TableHoldsMountAndNfs) {
  const Dispatcher& table = registeredHandlers();
  NullAuthHandler handler(nullptr);
  std::array<char, 8> id{};
  // The first entry spells out std::tuple so that the list's type can be deduced from it; the bare
  // braces that follow convert to that type. Procedures 6 and 22 are each one past the last name
  // of their program.
  for (auto [program, procedure, accept] : {std::tuple{kProgramMount, 0u, kAcceptSuccess},
                                            {kProgramMount, 4u, kAcceptSuccess},
                                            {kProgramMount, 6u, kAcceptProcUnavail},
                                            {kProgramNfs, 0u, kAcceptSuccess},
                                            {kProgramNfs, 22u, kAcceptProcUnavail}}) {
    std::string record = CallRecord(1, 0, program, procedure);
    auto reply = ParseReply(table.Dispatch(*ParseCall(record), handler, id, "peer").bytes);
    EXPECT_EQ(reply.accept, accept) << program << "." << procedure;
    EXPECT_EQ(reply.body, "");
  }
}

// Metadata calls and READs of up to 1 MiB run inline; changes and listing a directory never do.
TEST(Rpc, PlacesBlockingWorkOnThePool) {
  CachingHandler handler(std::make_unique<NullAuthHandler>(nullptr), 16, 16);
  auto listing = std::make_shared<const std::vector<FileInfo>>();
  // Has the cache remember a listing, so that a later page carrying this verifier can be served
  // without listing the directory again.
  std::uint64_t remembered = handler.Listings()->VerifierFor("d", listing);
  // Encodes READ arguments: a 16-byte file handle, offset 0 and the count, which is what decides
  // the placement.
  auto rangeArgs = [](std::uint32_t count) {
    std::string a;
    xdr::Encoder e(a);
    e.Opaque(std::string(16, 'h'));
    e.U64(0);
    e.U32(count);
    return a;
  };
  // Encodes READDIRPLUS arguments, which end in two counts. READDIR takes only one, so procedure
  // 16 is given a word more than it needs.
  auto pageArgs = [](std::uint64_t cookie, std::uint64_t verifier) {
    std::string a;
    xdr::Encoder e(a);
    e.Opaque(std::string(16, 'h'));
    e.U64(cookie);
    e.U64(verifier);
    e.U32(8192);
    e.U32(8192);
    return a;
  };
  // Only the placement is asked for and nothing is dispatched, so calls placed without a look at
  // their arguments can have empty ones. The READ counts lie on both sides of the limit: 1 << 20
  // is 1 MiB and stays inline, 4 << 20 is 4 MiB and goes to the pool.
  const std::tuple<std::uint32_t, std::uint32_t, std::string, Runs> cases[] = {
      {kProgramMount, 1, "", Runs::kInline},
      {kProgramNfs, 1, "", Runs::kInline},               // GETATTR
      {kProgramNfs, 6, rangeArgs(1 << 20), Runs::kInline},  // tries the page cache first
      {kProgramNfs, 6, rangeArgs(4 << 20), Runs::kBlocking},
      {kProgramNfs, 7, "", Runs::kBlocking},             // WRITE
      {kProgramNfs, 21, "", Runs::kBlocking},            // COMMIT
      {kProgramNfs, 17, pageArgs(0, 0), Runs::kBlocking},  // the first page lists
      {kProgramNfs, 17, pageArgs(5, remembered), Runs::kInline},
      {kProgramNfs, 16, pageArgs(5, remembered + 1), Runs::kBlocking},  // forgotten: lists again
      {kProgramNfs, 22, "", Runs::kInline},              // no procedure
  };
  for (const auto& [program, procedure, args, where] : cases) {
    std::string record = CallRecord(1, 0, program, procedure, args);
    // A copy that can be changed, because Where may store the decoded arguments in the call.
    Call call = *ParseCall(record);
    EXPECT_EQ(registeredHandlers().Where(call, handler), where) << program << "." << procedure;
  }
}

TEST(NfsLog, ParsesLevels) {
  EXPECT_EQ(*ParseLevel("trace"), LogLevel::kTrace);
  EXPECT_EQ(*ParseLevel("panic"), LogLevel::kPanic);
  auto bad = ParseLevel("loud");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid log level \"loud\"");
  // A logger of its own, so that setting its level leaves the one behind Log() alone. At kWarn the
  // more severe kError passes and kInfo does not.
  Logger log(LogLevel::kWarn);
  EXPECT_TRUE(log.Enabled(LogLevel::kError));
  EXPECT_FALSE(log.Enabled(LogLevel::kInfo));
  log.SetLevel(LogLevel::kDebug);
  EXPECT_EQ(log.GetLevel(), LogLevel::kDebug);
}

}  // namespace
}  // namespace nfs
