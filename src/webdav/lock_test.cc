/*
 * Pins the observable behaviour of timeout parsing, If-header parsing, the in-memory lock system
 * and the LOCK bodies. The parsers are driven by tables of input and expected outcome, where a
 * refused input is expected as an absent value, the word "fail" or a status. The lock system tests
 * pass the time in as an argument, so expiry is reached by adding to a fixed start instead of
 * sleeping. Within such a test the statements build on the locks left by earlier ones, so their
 * order matters.
 */
#include "webdav/lock.h"

#include <gtest/gtest.h>

#include "webdav/if_header.h"
#include "webdav/lock_xml.h"

namespace webdav {
namespace {

using namespace std::chrono_literals;
// Any negative duration means infinite, but parseTimeout is documented to give exactly -1ns, so
// comparing with this constant checks the number and not just the sign.
constexpr auto kInfinite = std::chrono::nanoseconds(-1);

// 4294967295 is the largest 32-bit unsigned value and the last one accepted; one more is refused,
// not clamped. The other rows fix that outer spaces are dropped, the prefix is case-sensitive, and
// a sign or trailing letter after the number is an error.
TEST(ParseTimeout, Table) {
  const struct {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"", kInfinite},
      {"Infinite", kInfinite},
      {"Infinite, Second-4100000000", kInfinite},
      {" Second-3600 ", std::chrono::nanoseconds(1h)},
      {"Second-0", 0ns},
      {"Second-4294967295", std::chrono::nanoseconds(std::chrono::seconds(4294967295LL))},
      {"Second-4294967296", std::nullopt},
      {"Second-99999999999999999999", std::nullopt},
      {"Second-", std::nullopt},
      {"Second--5", std::nullopt},
      {"Second-5x", std::nullopt},
      {"second-10", std::nullopt},
      {"Infinite-x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseTimeout(c.value);
    // A mismatch has to end the test here: the branches below read either the value or the error,
    // and the value branch also dereferences the expected one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      EXPECT_TRUE(got.error().Is(ErrInvalidTimeout));
    }
  }
}

// Flattens a parse result into one string so a table row can state it whole. Each list becomes its
// resource tag in angle brackets and its conditions in parentheses, "!" marking Not, "t:" a token
// and "e:" an ETag, with a space after each condition. An untagged list shows as "<>".
std::string show(const std::optional<ifHeader>& h) {
  if (!h) return "fail";
  std::string out;
  for (const auto& l : h->lists) {
    out += "<" + l.resourceTag + ">(";
    for (const auto& c : l.conditions) {
      out += std::string(c.Not ? "!" : "") + (c.ETag.empty() ? "t:" + c.Token : "e:" + c.ETag) + " ";
    }
    out += ")";
  }
  return out;
}

// A resource tag carries over to the lists after it until another tag comes, so one tag with two
// lists yields the same tag twice. A tag needs at least one list, a list at least one condition,
// and text left over after the last list fails the whole header.
TEST(ParseIfHeader, Table) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"(<urn:a>) (<urn:b>)", "<>(t:urn:a )<>(t:urn:b )"},
      {"<http://h/x> (<urn:a>) <http://h/y> ([\"e\"])", "<http://h/x>(t:urn:a )<http://h/y>(e:\"e\" )"},
      {"<http://h/x> (<urn:a>) (<urn:b>)", "<http://h/x>(t:urn:a )<http://h/x>(t:urn:b )"},
      {"<http://h/x> <http://h/y> (<urn:a>)", "fail"},
      {"()", "fail"},
      {"(Not <urn:a> [W/\"x\"])", "<>(!t:urn:a e:W/\"x\" )"},
      {"  (<urn:a>)  ", "<>(t:urn:a )"},
      {"(<urn:a>", "fail"},
      {"(<urn:a)", "fail"},
      {"<http://h/x>", "fail"},
      {"urn:a", "fail"},
      {"", "fail"},
      {"(Not)", "fail"},
      {"(<a>) junk", "fail"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parseIfHeader(c.value)), c.want) << c.value;
}

LockDetails details(std::string root, bool zeroDepth, std::chrono::nanoseconds d = kInfinite) {
  return {std::move(root), d, "", zeroDepth};
}

TEST(MemLS, CreateConflictsAndTokens) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  auto member = ls->Create(now, details("/dir/a", false));
  ASSERT_TRUE(member);
  // The first token is the start second plus one: a start at 1700000000 gives "1700000001".
  EXPECT_EQ(std::stoull(*member), static_cast<unsigned long long>(Clock::to_time_t(now)) + 1);
  // A zero-depth lock on the collection is fine while a member is locked; infinite is not.
  EXPECT_TRUE(ls->Create(now, details("dir/", true)));
  EXPECT_TRUE(ls->Create(now, details("/dir", false)).error().Is(ErrLocked));
  auto infinite = ls->Create(now, details("/other", false));
  ASSERT_TRUE(infinite);
  // An infinite lock covers paths at any depth below its root, so even a zero-depth lock two
  // levels down conflicts.
  EXPECT_TRUE(ls->Create(now, details("/other/x/y", true)).error().Is(ErrLocked));
  EXPECT_TRUE(ls->Create(now, details("/dir/a", true)).error().Is(ErrLocked));

  EXPECT_TRUE(ls->Unlock(now, *member));
  EXPECT_TRUE(ls->Unlock(now, *member).error().Is(ErrNoSuchLock));
  // Unlocking frees the path for a new lock. The zero-depth lock on the collection is still there,
  // but it covers only the collection itself and not this member.
  EXPECT_TRUE(ls->Create(now, details("/dir/a", false)));
}

TEST(MemLS, ExpiryRefreshAndHolding) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  // A zero duration is accepted on creation; the lock then ends at the very same instant, as the
  // next call shows.
  auto zero = ls->Create(now, details("/z", false, 0ns));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(ls->Refresh(now, *zero, 1h).error().Is(ErrNoSuchLock));  // expired at the next call

  auto tok = ls->Create(now, details("/f", false, 10s));
  ASSERT_TRUE(tok);
  // The new duration counts from the time of the refresh: 5s + 10s ends at 15s, so the lock still
  // conflicts at 12s, when the first duration of 10s would have run out.
  ASSERT_TRUE(ls->Refresh(now + 5s, *tok, 10s));
  EXPECT_TRUE(ls->Create(now + 12s, details("/f", false)).error().Is(ErrLocked));  // refreshed

  // Without a condition naming it, a locked resource (or one below a locked folder) is refused.
  EXPECT_TRUE(ls->Confirm(now, "/f", "", {}).error().Is(ErrConfirmationFailed));
  EXPECT_TRUE(ls->Confirm(now, "/free", "", {}));
  // Source and destination are the same path here, and a single condition is enough for both.
  auto release = ls->Confirm(now, "/f", "/f", {{false, *tok, ""}});
  ASSERT_TRUE(release);
  // Held: cannot be unlocked, refreshed or expire.
  EXPECT_TRUE(ls->Unlock(now, *tok).error().Is(ErrLocked));
  EXPECT_TRUE(ls->Refresh(now, *tok, 1s).error().Is(ErrLocked));
  // An hour is far past the end at 15s, yet the held lock still conflicts, because expiry waits
  // for the release.
  EXPECT_TRUE(ls->Create(now + 1h, details("/f", false)).error().Is(ErrLocked));
  (*release)();
  EXPECT_TRUE(ls->Create(now + 1h, details("/f", false)));  // expired once released

  auto deep = ls->Create(now, details("/d", false));
  ASSERT_TRUE(deep);
  // Nothing is recorded below a lock's root, so a bogus token passes there; the root itself not.
  EXPECT_TRUE(ls->Confirm(now, "/d", "", {{false, "bogus", ""}}).error().Is(ErrConfirmationFailed));
  auto below = ls->Confirm(now, "/d/x/y", "", {{false, *deep, ""}});
  ASSERT_TRUE(below);
  (*below)();
}

// Only a body of length zero counts as success without a lock info; whitespace or a lone XML
// declaration is a 400. The owner comes back with its tags and prefixes untouched.
TEST(LockXml, ReadLockInfo) {
  const struct {
    std::string body;
    int status;
    std::string err;
    std::string owner;
  } cases[] = {
      {"", 0, "", ""},
      {"  \n", 400, "webdav: invalid lock info", ""},
      {"<?xml version=\"1.0\"?>", 400, "webdav: invalid lock info", ""},
      {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
       "</D:locktype><D:owner><D:href>http://me</D:href></D:owner></D:lockinfo>",
       0, "", "<D:href>http://me</D:href>"},
      {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
       "</D:locktype></D:lockinfo>",
       501, "webdav: unsupported lock info", ""},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><D:lockinfo xmlns:D=\"DAV:\"/>", 400,
       "XML syntax error on line 1: DOCTYPE not allowed", ""},
      {"<D:lockinfo xmlns:D=\"DAV:\">", 400, "XML syntax error on line 1: no element found", ""},
  };
  for (const auto& c : cases) {
    Failure f;
    lockInfo li = readLockInfo(c.body, f);
    EXPECT_EQ(f.status, c.status) << c.body;
    // On success no error is set, which the table states as an empty text.
    EXPECT_EQ(f.err ? f.err->text() : "", c.err) << c.body;
    EXPECT_EQ(li.ownerXML, c.owner) << c.body;
  }
}

// Compares the complete body, so a change in tabs, line ends or element order fails. The "&" in
// the root comes out escaped, while the owner's markup is copied as it is.
TEST(LockXml, WriteLockInfoByteForByte) {
  http_server::Response resp;
  writeLockInfo(resp, "1700000001", {"/a&b", kInfinite, "<D:href>me</D:href>", false});
  EXPECT_EQ(resp.Body(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
            "\t<D:locktype><D:write/></D:locktype>\n"
            "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
            "\t<D:depth>infinity</D:depth>\n"
            "\t<D:owner><D:href>me</D:href></D:owner>\n"
            "\t<D:timeout>Second-0</D:timeout>\n"
            "\t<D:locktoken><D:href>1700000001</D:href></D:locktoken>\n"
            "\t<D:lockroot><D:href>/a&amp;b</D:href></D:lockroot>\n"
            "</D:activelock></D:lockdiscovery></D:prop>");
}

}  // namespace
}  // namespace webdav
