/*
 * Exercises the lock system, the Timeout and If header parsers, the evaluation of If conditions
 * and the XML of lock requests and replies. Most tests run a table of cases and name the failing
 * one in the message. The lock tests pass the time into each call, so expiry is reached by adding
 * to now and nothing sleeps. Within one lock test the steps share a single lock system and build
 * on each other, so their order matters; the conflict table makes a new system for each row.
 */
#include "webdav/lock.h"

#include <gtest/gtest.h>

#include "webdav/if_header.h"
#include "webdav/lock_xml.h"

namespace webdav {
namespace {

using namespace std::chrono_literals;
// Equal to what parseTimeout returns for an infinite timeout, so the same constant serves as an
// expected result and as a lock duration.
constexpr auto kInfinite = std::chrono::nanoseconds(-1);

// The rows pin both sides of the limit, 4294967295 and one more, a number too large for 64 bits,
// and the strict spelling: lower case, a sign or trailing text is refused. In the row with two
// alternatives the second is never looked at.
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
    // Must stop the test on a mismatch, because want is dereferenced below whenever a result came
    // back.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      EXPECT_TRUE(got.error().Is(ErrInvalidTimeout));
    }
  }
}

// Flattens a parsed header into one string so that a table row can state it. Each list becomes its
// tag and its conditions, with "t:" for a token, "e:" for an entity tag, "!" for Not and a blank
// after each: "(Not <urn:a>)" gives "<>(!t:urn:a )". A failed parse gives "fail".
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

// A tag applies to every list that follows until the next tag, so two lists after one tag both
// carry it. A tag without a list, an empty list and text left over after the last list each make
// the whole header malformed.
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

// Shared is left at its default, so these locks are exclusive.
LockDetails details(std::string root, bool zeroDepth, std::chrono::nanoseconds d = kInfinite) {
  return {std::move(root), d, "", zeroDepth};
}

TEST(MemLS, CreateConflictsAndTokens) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  auto member = ls->Create(now, details("/dir/a", false));
  ASSERT_TRUE(member);
  // 9 is the length of "urn:uuid:" and 36 that of a UUID in text form, 32 hex digits and 4
  // hyphens.
  EXPECT_TRUE(member->starts_with("urn:uuid:") && member->size() == 9 + 36) << *member;
  // A zero-depth lock on the collection is fine while a member is locked; infinite is not.
  EXPECT_TRUE(ls->Create(now, details("dir/", true)));
  // Refused on two counts: the zero-depth lock now on "/dir" itself and the member locked below
  // it.
  EXPECT_TRUE(ls->Create(now, details("/dir", false)).error().Is(ErrLocked));
  auto infinite = ls->Create(now, details("/other", false));
  ASSERT_TRUE(infinite);
  EXPECT_NE(*infinite, *member);
  // Even a zero-depth lock is refused here, because the infinite one on "/other" reaches every
  // level below.
  EXPECT_TRUE(ls->Create(now, details("/other/x/y", true)).error().Is(ErrLocked));
  EXPECT_TRUE(ls->Create(now, details("/dir/a", true)).error().Is(ErrLocked));

  // Only a resource the lock covers ends it.
  EXPECT_TRUE(ls->Unlock(now, *member, "/dir").error().Is(ErrLockElsewhere));
  EXPECT_TRUE(ls->Unlock(now, *infinite, "/other/x/y"));
  // Another spelling of "/dir/a"; names are normalised before they are compared.
  EXPECT_TRUE(ls->Unlock(now, *member, "dir/a/"));
  EXPECT_TRUE(ls->Unlock(now, *member, "/dir/a").error().Is(ErrNoSuchLock));
  // "/dir" still has its zero-depth lock, which does not stand in the way of a member.
  EXPECT_TRUE(ls->Create(now, details("/dir/a", false)));
}

TEST(MemLS, ExpiryRefreshAndHolding) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  // A zero duration is finite and ends at now itself, so the Refresh below, at the same instant,
  // no longer finds the lock.
  auto zero = ls->Create(now, details("/z", false, 0ns));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(ls->Refresh(now, *zero, "/z", 1h).error().Is(ErrNoSuchLock));  // expired at the next call

  auto tok = ls->Create(now, details("/f", false, 10s));
  ASSERT_TRUE(tok);
  // Only on a resource the lock covers.
  EXPECT_TRUE(ls->Refresh(now + 5s, *tok, "/other", 1h).error().Is(ErrLockElsewhere));
  // Moves the end from now + 10s to now + 15s, which is why the lock still stands at now + 12s.
  ASSERT_TRUE(ls->Refresh(now + 5s, *tok, "/f", 10s));
  EXPECT_TRUE(ls->Create(now + 12s, details("/f", false)).error().Is(ErrLocked));  // refreshed

  // Without a condition naming it, a locked resource is refused.
  EXPECT_TRUE(ls->Confirm(now, "/f", "", {}).error().Is(ErrConfirmationFailed));
  EXPECT_TRUE(ls->Confirm(now, "/free", "", {}));
  // Source and destination are the same name and so pick the same lock, which is held once.
  auto release = ls->Confirm(now, "/f", "/f", {{false, *tok, ""}});
  ASSERT_TRUE(release);
  // Held: cannot be unlocked, refreshed or expire.
  EXPECT_TRUE(ls->Unlock(now, *tok, "/f").error().Is(ErrLocked));
  EXPECT_TRUE(ls->Refresh(now, *tok, "/f", 1s).error().Is(ErrLocked));
  // An hour is far past the end at 15s, yet the lock still conflicts, because a held lock is out
  // of the expiry heap.
  EXPECT_TRUE(ls->Create(now + 1h, details("/f", false)).error().Is(ErrLocked));
  (*release)();
  // The release put the lock back with its old end, so this call drops it before looking for
  // conflicts.
  EXPECT_TRUE(ls->Create(now + 1h, details("/f", false)));  // expired once released

  auto deep = ls->Create(now, details("/d", false));
  ASSERT_TRUE(deep);
  // The token of the folder's lock is enough for a member two levels down, as its depth is
  // infinite.
  auto below = ls->Confirm(now, "/d/x/y", "", {{false, *deep, ""}});
  ASSERT_TRUE(below);
  (*below)();
}

// Conflicts between a new lock and those already there: exclusive with anything, shared only
// with exclusive; zero-depth locks do not reach members, infinite ones do, both ways.
TEST(MemLS, SharedAndExclusiveConflicts) {
  // The fields are the path, whether the depth is 0, and whether the scope is shared.
  struct L {
    std::string root;
    bool zero, shared;
  };
  // The locks in held are created in order, then want is tried. Rows with "/d" and "/d/x" come in
  // both orders, since an infinite lock must respect members locked before it just as later
  // members must respect it.
  const struct {
    std::vector<L> held;
    L want;
    bool granted;
  } cases[] = {
      {{{"/a", false, false}}, {"/a", true, true}, false},
      {{{"/a", true, true}}, {"/a", true, true}, true},
      {{{"/a", true, true}, {"/a", false, true}}, {"/a", true, true}, true},
      {{{"/a", true, true}, {"/a", true, true}}, {"/a", true, false}, false},
      {{{"/d", false, true}}, {"/d/x", true, true}, true},
      {{{"/d", false, true}}, {"/d/x", true, false}, false},
      {{{"/d", true, false}}, {"/d/x", false, false}, true},
      {{{"/d/x", true, true}}, {"/d", false, true}, true},
      {{{"/d/x", true, false}}, {"/d", false, true}, false},
      {{{"/d/x", true, false}}, {"/d", true, false}, true},
      {{{"/d/x", true, true}}, {"/d", false, false}, false},
      {{{"/", false, false}}, {"/any", true, true}, false},
      {{{"/", false, true}}, {"/any/deep", false, true}, true},
  };
  auto now = Clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A new system for each row keeps the locks of one case from deciding the next.
    auto ls = NewMemLS();
    for (const L& h : cases[i].held) ASSERT_TRUE(ls->Create(now, {h.root, kInfinite, "", h.zero, h.shared})) << i;
    const L& w = cases[i].want;
    auto got = ls->Create(now, {w.root, kInfinite, "", w.zero, w.shared});
    EXPECT_EQ(got.has_value(), cases[i].granted) << "case " << i;
    // A refusal must be a conflict and not some other failure.
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrLocked));
    }
  }
}

// Which submitted tokens let a request touch a name, what lock discovery shows, and that locks
// end with their resource.
TEST(MemLS, ConfirmDiscoverAndDrop) {
  auto ls = NewMemLS();
  auto now = Clock::now();
  std::string f = *ls->Create(now, {"/f", kInfinite, "", true, false});
  // The only finite lock of the five, and the only one with an owner; Discover is checked against
  // both below.
  std::string s1 = *ls->Create(now, {"/s", 10s, "<me/>", true, true});
  std::string s2 = *ls->Create(now, {"/s", kInfinite, "", true, true});
  std::string d = *ls->Create(now, {"/d", kInfinite, "", false, false});
  std::string m = *ls->Create(now, {"/m/x", kInfinite, "", true, false});
  // "/" lies above four locked resources and needs a token for each. f, s1 and d leave "/m/x" open
  // and fail; adding m passes, although s2 is missing, since one of the two shared locks on "/s"
  // is enough. An unknown token does no harm where nothing is locked.
  const struct {
    std::string name;
    std::vector<std::string> tokens;
    bool ok;
  } cases[] = {
      {"/f", {}, false},       {"/f", {f}, true},           {"/f", {s1}, false},     {"/s", {s2}, true},
      {"/s", {}, false},       {"/d/y/z", {d}, true},       {"/d/y/z", {}, false},   {"/d/y", {"bogus"}, false},
      {"/m", {}, false},       {"/m", {m}, true},           {"/free", {}, true},     {"/free", {"bogus"}, true},
      {"/", {f, s1, d}, false}, {"/", {f, s1, d, m}, true},
  };
  for (const auto& c : cases) {
    std::vector<Condition> conds;
    for (const auto& t : c.tokens) conds.push_back({false, t, ""});
    auto r = ls->Confirm(now, c.name, "", conds);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << " with " << c.tokens.size() << " tokens";
    // Without the release s1 would stay held, and Discover would show its whole 10s instead of the
    // 6s expected below.
    if (r) (*r)();
  }

  // Asked 4s into a lock of 10s, and by a name without its leading slash.
  auto shown = ls->Discover(now + 4s, "s");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].token, s1);
  EXPECT_EQ(shown[0].details.Duration, 6s);  // the time left
  EXPECT_EQ(shown[0].details.OwnerXML, "<me/>");
  EXPECT_EQ(shown[1].token, s2);
  EXPECT_EQ(ls->Discover(now, "/d/q/r").size(), 1u);
  // The lock on "/m/x" lies below "/m" and does not cover it, although Confirm on "/m" asks for
  // its token.
  EXPECT_TRUE(ls->Discover(now, "/m").empty());

  // Dropping a folder ends the locks on it and below, also one a running request holds.
  auto held = ls->Confirm(now, "/m/x", "", {{false, m, ""}});
  ASSERT_TRUE(held);
  // Takes effect although the lock on "/m/x" is held at this point.
  ls->Drop(now, "/m");
  ls->Drop(now, "/d");
  (*held)();
  // The release has run after its lock was dropped; it must pass quietly and not bring the lock
  // back.
  EXPECT_TRUE(ls->Unlock(now, m, "/m/x").error().Is(ErrNoSuchLock));
  EXPECT_TRUE(ls->Unlock(now, d, "/d").error().Is(ErrNoSuchLock));
  // An infinite lock on "/m" would be refused if anything were still locked at or below it.
  EXPECT_TRUE(ls->Create(now, {"/m", kInfinite, "", false, false}));
  EXPECT_TRUE(ls->Unlock(now, f, "/f"));  // elsewhere untouched
}

TEST(IfHeader, Evaluation) {
  const ifResource self{"\"e1\"", {"t1"}};
  // Stands in for the caller's lookup. A missing resource is still a resource, with no entity tag
  // and no locks, whereas nullopt means the list cannot hold at all, not even through a Not.
  auto resource = [&](const ifList& l) -> std::optional<ifResource> {
    if (l.resourceTag.empty() || l.resourceTag == "http://h/self") return self;
    if (l.resourceTag == "http://h/missing") return ifResource{};
    return std::nullopt;  // another server
  };
  // Conditions in one list must all hold, while one list that holds is enough. In the row that
  // ends in Not <DAV:no-lock> with "e1", the first list fails on its entity tag, but the second
  // holds: no such token covers the resource and the tag matches.
  const struct {
    std::string header;
    bool holds;
  } cases[] = {
      {"(<t1>)", true},
      {"(<t2>)", false},
      {"(Not <t2>)", true},
      {"(Not <t1>)", false},
      {"([\"e1\"])", true},
      {"([W/\"e1\"])", false},
      {"([\"e2\"])", false},
      {"(<t1> [\"e2\"])", false},
      {"(<t1> [\"e1\"])", true},
      {"(<t1> [\"e2\"]) (Not <DAV:no-lock> [\"e2\"])", false},
      {"(<t1> [\"e2\"]) (Not <DAV:no-lock> [\"e1\"])", true},
      {"(<DAV:no-lock>)", false},
      {"<http://other/x> (<t1>)", false},
      {"<http://other/x> (<t1>) <http://h/self> (<t1>)", true},
      {"<http://h/missing> ([\"e1\"])", false},
      {"<http://h/missing> (Not [\"e1\"])", true},
      {"<http://h/missing> (<t1>)", false},
  };
  for (const auto& c : cases) {
    auto h = parseIfHeader(c.header);
    ASSERT_TRUE(h) << c.header;
    EXPECT_EQ(ifHeaderHolds(*h, resource), c.holds) << c.header;
  }
  // Not applies only to the condition right after it: t2 is left out, t3 is kept, and the entity
  // tag is no token.
  auto h = parseIfHeader("(<t1>) (Not <t2> <t3> [\"e\"])");
  std::vector<std::string> submitted;
  for (const Condition& c : submittedTokens(*h)) submitted.push_back(c.Token);
  EXPECT_EQ(submitted, (std::vector<std::string>{"t1", "t3"}));
}

// Status 0 stands for success. An empty body succeeds without an owner, while one of blanks only
// is an error. The owner is expected back as the inner XML exactly as sent, prefixes included, and
// naming both scopes gives 501 rather than 400.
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
       0, "", ""},
      {"<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/><D:exclusive/></D:lockscope><D:locktype>"
       "<D:write/></D:locktype></D:lockinfo>",
       501, "webdav: unsupported lock info", ""},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><D:lockinfo xmlns:D=\"DAV:\"/>", 400,
       "XML syntax error on line 1: DOCTYPE not allowed", ""},
      {"<D:lockinfo xmlns:D=\"DAV:\">", 400, "XML syntax error on line 1: no element found", ""},
  };
  for (const auto& c : cases) {
    Failure f;
    lockInfo li = readLockInfo(c.body, f);
    EXPECT_EQ(f.status, c.status) << c.body;
    // The error is tested first because it is unset in the cases that succeed.
    EXPECT_EQ(f.err ? f.err->text() : "", c.err) << c.body;
    EXPECT_EQ(li.ownerXML, c.owner) << c.body;
  }
}

TEST(LockXml, WriteLockInfoByteForByte) {
  http_server::Response resp;
  // The "&" in the path must come out escaped, while the owner is written as it stands, being XML
  // already. The token is any string here, not a UUID.
  writeLockInfo(resp, "1700000001", {"/a&b", kInfinite, "<D:href>me</D:href>", false});
  EXPECT_EQ(resp.Body(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
            "\t<D:locktype><D:write/></D:locktype>\n"
            "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
            "\t<D:depth>infinity</D:depth>\n"
            "\t<D:owner><D:href>me</D:href></D:owner>\n"
            "\t<D:timeout>Infinite</D:timeout>\n"
            "\t<D:locktoken><D:href>1700000001</D:href></D:locktoken>\n"
            "\t<D:lockroot><D:href>/a&amp;b</D:href></D:lockroot>\n"
            "</D:activelock></D:lockdiscovery></D:prop>");
  std::string shared;
  // Covers the other branches: shared scope, depth 0 and a finite timeout, written as "Second-90".
  appendActiveLock(shared, "7", {"/s", std::chrono::seconds(90), "", true, true});
  EXPECT_NE(shared.find("<D:lockscope><D:shared/></D:lockscope>\n\t<D:depth>0</D:depth>"), std::string::npos) << shared;
  EXPECT_NE(shared.find("<D:timeout>Second-90</D:timeout>"), std::string::npos) << shared;
}

}  // namespace
}  // namespace webdav
