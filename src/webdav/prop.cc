/*
 * Answers property queries and updates. A query body is parsed into a propfind, from which
 * PropFinder builds one plan for files and one for collections; writeResponse then fills the
 * fitting plan with a resource's values and dead properties. An update body is parsed into
 * patches, which patch either refuses or hands on to be stored as dead properties;
 * makePropstatResponse shapes such results for multistatusWriter. The table of live properties
 * ties both sides together, since plans hold indices into it and patch finds protected names with
 * it. The body readers report through a Failure, whose status must be checked before the returned
 * value is used.
 */
#include "webdav/prop.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "http_server/response.h"
#include "http_utils/content_type.h"
#include "http_utils/http_date.h"
#include "webdav/dead_props.h"
#include "webdav/tree.h"
#include "webdav/xml.h"

namespace webdav {

namespace {

const char kInvalidPropfindId = 0, kInvalidProppatchId = 0;

// What a value function may look at. It holds mostly references and a view, so it must not outlive
// the writeResponse call that builds it.
struct ResourceView {
  http_utils::FileSystem& fs;
  LockSystem* locks;
  const ETagRequest& etag;
  std::string_view name;
  const http_utils::FileInfo& info;
  bool root;
};

// Appends the property's value to out.
using ValueFunc = core::Result<void> (*)(const ResourceView&, std::string& out);

struct LiveProp {
  std::string_view local;
  ValueFunc value;  // null: the property is known but has no value here
  bool dir;         // whether a collection has it
};

core::Result<void> findContentType(const ResourceView& r, std::string& out) {
  // Declared outside the callback so that the raw pointer handed back stays valid until
  // FileContentType has returned. The callback opens the file only if it is called.
  std::unique_ptr<http_utils::File> file;
  auto type = http_utils::FileContentType(r.name, r.info, [&]() -> core::Result<http_utils::File*> {
    auto opened = r.fs.OpenFile(r.name, O_RDONLY, 0);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    return file.get();
  });
  if (!type) return std::unexpected(type.error());
  out += *type;
  return {};
}

template <typename T>
void appendNumber(std::string& out, T v, int base = 10) {
  // Room for a 64-bit number in the two bases used here: at most 20 characters in base 10 and 16
  // digits in base 16. Base 2 could need 64 and would not fit.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

// The order here is the order in which allprop and propname write the properties. A value function
// that appends nothing is not an error: writeResponse then writes an empty element. Entries with a
// null function are recognised, so they are protected from PROPPATCH and answered with 404 when
// asked for by name.
constexpr LiveProp kLiveProps[] = {
    {"resourcetype",
     [](const ResourceView& r, std::string& out) -> core::Result<void> {
       if (r.info.isDir()) out += "<D:collection/>";
       return {};
     },
     true},
    {"displayname",
     [](const ResourceView& r, std::string& out) -> core::Result<void> {
       if (!r.root) appendEscapeXML(out, r.info.name);
       return {};
     },
     true},
    {"getcontentlength",
     [](const ResourceView& r, std::string& out) -> core::Result<void> {
       appendNumber(out, r.info.size());
       return {};
     },
     false},
    {"getlastmodified",
     [](const ResourceView& r, std::string& out) -> core::Result<void> {
       http_utils::AppendHttpDate(out, r.info.modTime());
       return {};
     },
     true},
    {"getcontenttype", findContentType, false},
    {"getetag",
     [](const ResourceView& r, std::string& out) { return appendETag(out, r.fs, r.etag, r.name, r.info); }, false},
    {"supportedlock",
     [](const ResourceView&, std::string& out) -> core::Result<void> {
       out += "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
              "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
              "</D:locktype></D:lockentry>";
       return {};
     },
     true},
    {"creationdate", nullptr, false},
    {"getcontentlanguage", nullptr, false},
    {"lockdiscovery",
     [](const ResourceView& r, std::string& out) -> core::Result<void> {
       if (r.locks == nullptr) return {};
       // One element is appended per lock found, with the D prefix bound by the multistatus root.
       for (const ActiveLock& l : r.locks->Discover(Clock::now(), r.name)) appendActiveLock(out, l.token, l.details);
       return {};
     },
     true},
};

// The index of the live property named n, or nullopt.
std::optional<std::size_t> liveIndex(const xmlName& n) {
  // A familiar local name in another namespace is not live; it is treated as a dead property.
  if (n.Space != kDavNs) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kLiveProps); ++i) {
    if (kLiveProps[i].local == n.Local) return i;
  }
  return std::nullopt;
}

// Whether the live property has a value for this kind of resource.
bool hasValue(const LiveProp& live, bool isDir) { return live.value != nullptr && (!isDir || live.dir); }

Failure bad(const core::Error& err) { return {400, err}; }

// Every child of e is an empty element; their names, or a failure.
std::vector<xmlName> emptyChildren(const XmlDocument& doc, const XmlElement& e, Failure& failure) {
  std::vector<xmlName> names;
  for (std::size_t i : e.children) {
    const XmlElement& c = doc.at(i);
    // Only names are wanted, so an element with content, such as a property with a value, fails
    // the whole body.
    if (!c.firstContent.empty()) {
      failure = bad(core::Error(core::ErrorKind::kInvalid, "unexpected token " + c.firstContent));
      return {};
    }
    names.push_back({c.ns, c.local});
  }
  // The result is empty on failure too, so callers test failure.status instead of the list.
  if (names.empty()) failure = bad(core::Error(core::ErrorKind::kInvalid, e.local + " must not be empty"));
  return names;
}

bool isDav(const XmlElement& e, std::string_view local) { return e.ns == kDavNs && e.local == local; }

// The start and end tags of a property element: "D:" and the local name for the DAV: namespace,
// else the local name with its namespace declared.
std::pair<std::string, std::string> propertyTags(const xmlName& name, std::string_view lang) {
  // For example, "getetag" in DAV: gives <D:getetag>, while "a" in "urn:x" gives <a
  // xmlns="urn:x">. The end tag needs no declaration, so it is built from the tag alone.
  std::string tag = name.Space == kDavNs ? "D:" + name.Local : name.Local;
  std::string open = "<" + tag;
  if (name.Space != kDavNs && !name.Space.empty()) open += " xmlns=\"" + escape(name.Space) + "\"";
  if (!lang.empty()) open += " xml:lang=\"" + escape(lang) + "\"";
  open += ">";
  return {std::move(open), "</" + tag + ">"};
}

void writeProperty(std::string& out, const Property& p) {
  auto [open, close] = propertyTags(p.XMLName, p.Lang);
  out += open;
  out += p.InnerXML;
  out += close;
}

// Appends the URL path percent-encoded: letters, digits and - _ . ~ $ & + , / : ; = @ stay, every
// other byte becomes %XX. With forXml, the "&" that stays is written as "&amp;".
void appendHrefEscaped(std::string& out, std::string_view href, bool forXml) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Built at compile time, so the loop below does one table lookup per byte. "%" is not kept and
  // becomes "%25", so href must not be encoded beforehand.
  static constexpr auto kKeep = [] {
    std::array<bool, 256> keep{};
    for (int c = 0; c < 256; ++c) {
      keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return keep;
  }();
  // With forXml, "a b&c" is copied in runs: "a", then "%20", then "b", then "&amp;", and the last
  // run "c" after the loop, giving "a%20b&amp;c".
  std::size_t run = 0;  // start of the bytes kept as they are, not appended yet
  for (std::size_t i = 0; i < href.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could otherwise be negative table indices.
    auto c = static_cast<unsigned char>(href[i]);
    if (kKeep[c] && !(c == '&' && forXml)) continue;
    out.append(href.data() + run, i - run);
    run = i + 1;
    // "&" gets here only with forXml; without it the test above has kept it in the run.
    if (c == '&') {
      out += "&amp;";
    } else {
      char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, 3);
    }
  }
  out.append(href.data() + run, href.size() - run);
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http_server::StatusText(status));
}

}  // namespace

const core::Error ErrInvalidPropfind =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid propfind", &kInvalidPropfindId);
const core::Error ErrInvalidProppatch =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid proppatch", &kInvalidProppatchId);

core::Result<void> appendETag(std::string& out, http_utils::FileSystem& fs, const ETagRequest& etag,
                              std::string_view name, const http_utils::FileInfo& info) {
  if (!etag.etagType.empty()) {
    EtagFileInfo e{std::string(name), info, &fs};
    auto hashed = e.ETag(etag.etagType, etag.range);
    if (hashed) {
      out += *hashed;
      return {};
    }
    // A hash type that is not implemented falls back to the time and size form below; other errors
    // fail the call. Nothing has been appended to out yet in either case.
    if (!hashed.error().Is(ErrNotImplemented)) return std::unexpected(hashed.error());
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.modTime().time_since_epoch()).count();
  out.push_back('"');
  // Both numbers are written in hex without a separator: 255 ns and 16 bytes give "ff10" in
  // quotes. The unsigned cast keeps a time before 1970 from adding a minus sign.
  appendNumber(out, static_cast<std::uint64_t>(ns), 16);
  appendNumber(out, static_cast<std::uint64_t>(info.size()), 16);
  out.push_back('"');
  return {};
}

core::Result<std::string> findETag(http_utils::FileSystem& fs, const ETagRequest& etag, std::string_view name,
                                   const http_utils::FileInfo& info) {
  std::string out;
  if (auto r = appendETag(out, fs, etag, name, info); !r) return std::unexpected(r.error());
  return out;
}

// Keeps fs by reference and locks by pointer, so both must outlive the finder. Both plans are made
// here because a walk meets files and collections in turn.
PropFinder::PropFinder(http_utils::FileSystem& fs, LockSystem* locks, ETagRequest etag, const propfind& pf)
    : fs_(fs),
      locks_(locks),
      etag_(std::move(etag)),
      allDead_(pf.Allprop),
      deadNames_(pf.Propname),
      plans_{planFor(pf, false), planFor(pf, true)} {
  // Checking the file plan is enough: whether a name is unknown does not depend on the kind of
  // resource, so both plans hold the same unknown names. The folder is asked about dead properties
  // only when they could matter.
  bool otherThanLive = allDead_ || deadNames_ || !plans_[0].unknown.empty();
  deadPossible_ = otherThanLive && mayHoldDeadProps(fs_);
}

// Sorts the names asked for into three groups: live ones with a value for this kind, live ones
// without (missing), and unknown ones, which writeResponse must look up for each resource.
PropFinder::Plan PropFinder::planFor(const propfind& pf, bool isDir) {
  std::vector<xmlName> names;
  if (pf.Propname || pf.Allprop) {
    for (const LiveProp& live : kLiveProps) {
      if (hasValue(live, isDir)) names.push_back({std::string(kDavNs), std::string(live.local)});
    }
    if (pf.Allprop) {
      for (const xmlName& n : pf.Include) {
        // An included name already in the list is not written twice. For a collection, including
        // getcontentlength does add it, since the loop above skipped it, and it ends up under 404.
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
    }
  } else {
    names = pf.Prop;
  }
  // The fixed parts between the values of the properties found are joined once here.
  Plan plan;
  // Outside propname, texts keeps exactly one string more than values. For a file asked for
  // getetag and displayname, values is {5, 1}, closes is {12, 16}, and texts is "<D:getetag>",
  // "</D:getetag><D:displayname>" and "</D:displayname>".
  plan.texts.emplace_back();
  for (const xmlName& n : names) {
    auto live = liveIndex(n);
    auto [open, close] = propertyTags(n, {});
    if (!live) {
      plan.unknown.push_back(n);
      continue;
    }
    if (!hasValue(kLiveProps[*live], isDir)) {
      plan.missing += open;
      plan.missing += close;
      continue;
    }
    plan.live = true;
    plan.texts.back() += open;
    // With propname no value is recorded, so the start and end tags join in texts[0] and the whole
    // answer for live names is one fixed string.
    if (!pf.Propname) {
      plan.values.push_back(*live);
      plan.closes.push_back(close.size());
      plan.texts.emplace_back();
    }
    plan.texts.back() += close;
  }
  return plan;
}

// Settles the dead properties first, because whether a 200 part is needed depends on what was
// found, then writes the 200 part and the 404 part.
core::Result<void> PropFinder::writeResponse(std::string& out, std::string_view href, std::string_view name,
                                             const http_utils::FileInfo& info, bool root,
                                             const std::vector<DeadProp>& dead) const {
  // Everything appended after this point is cut off again if a value fails, so earlier responses
  // in out stay whole.
  std::size_t mark = out.size();
  const Plan& plan = plans_[info.isDir() ? 1 : 0];
  ResourceView view{fs_, locks_, etag_, name, info, root};
  std::string deadFound;
  // Copied because unknown names that this resource lacks are added to it, while the plan is
  // shared by the whole walk.
  std::string missing = plan.missing;
  auto writeDead = [&](const DeadProp& d) {
    if (deadNames_) {
      auto [open, close] = propertyTags(d.name, {});
      deadFound += open;
      deadFound += close;
    } else {
      deadFound += d.element;
    }
  };
  if (allDead_ || deadNames_) {
    for (const DeadProp& d : dead) writeDead(d);
  }
  for (const xmlName& n : plan.unknown) {
    auto it = std::find_if(dead.begin(), dead.end(), [&](const DeadProp& d) { return d.name == n; });
    // With allprop a dead property that was found has already been written by the loop above, so
    // it is not repeated here.
    if (it == dead.end()) {
      auto [open, close] = propertyTags(n, {});
      missing += open;
      missing += close;
    } else if (!allDead_) {
      writeDead(*it);
    }
  }

  out += "<D:response><D:href>";
  appendHrefEscaped(out, href, true);
  out += "</D:href>";
  // The 200 part is left out only when nothing was found and something is missing. If both are
  // empty it is still written, as the response needs at least one propstat.
  if (plan.live || !deadFound.empty() || missing.empty()) {
    out += "<D:propstat><D:prop>";
    out += plan.texts[0];
    for (std::size_t i = 0; i < plan.values.size(); ++i) {
      std::size_t start = out.size();
      if (auto r = kLiveProps[plan.values[i]].value(view, out); !r) {
        out.resize(mark);
        return r;
      }
      std::string_view next = plan.texts[i + 1];
      // texts[i] ends with the start tag of this property, so the last byte of out is its ">". For
      // an empty displayname, "<D:displayname>" becomes "<D:displayname/>", and the 16 bytes of
      // "</D:displayname>" are dropped from the front of the next text.
      if (out.size() == start) {
        // No value: the element is written empty, "<D:x/>".
        out.back() = '/';
        out.push_back('>');
        next.remove_prefix(plan.closes[i]);
      }
      out += next;
    }
    out += deadFound;
    static const std::string found = "</D:prop><D:status>" + statusLine(200) + "</D:status></D:propstat>";
    out += found;
  }
  if (!missing.empty()) {
    static const std::string notFound = "</D:prop><D:status>" + statusLine(404) + "</D:status></D:propstat>";
    out += "<D:propstat><D:prop>";
    out += missing;
    out += notFound;
  }
  out += "</D:response>";
  return {};
}

core::Result<std::vector<Propstat>> patch(http_utils::FileSystem& fs, std::string_view name,
                                          const std::vector<Proppatch>& patches) {
  // Names are sorted into both lists before anything is changed. If conflict stays empty,
  // failedDep is discarded and the patches are really applied.
  Propstat conflict{{}, 403, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>", {}};
  Propstat failedDep{{}, 424, {}, {}};
  for (const Proppatch& p : patches) {
    for (const Property& prop : p.Props) {
      bool live = liveIndex(prop.XMLName).has_value();
      (live ? conflict : failedDep).Props.push_back({prop.XMLName, {}, {}, {}});
    }
  }
  // Returning before patchDeadProps is what keeps the resource unchanged when a live property is
  // named. The 424 part is added only if it has names.
  if (!conflict.Props.empty()) {
    std::vector<Propstat> out{std::move(conflict)};
    if (!failedDep.Props.empty()) out.push_back(std::move(failedDep));
    return out;
  }
  auto patched = patchDeadProps(fs, name, patches);
  // Success and ordinary errors both go back as they are; only a resource without support for dead
  // properties goes on to the refusal.
  if (patched || !patched.error().Is(ErrDeadPropsUnsupported)) return patched;
  // A resource that cannot hold dead properties refuses every one.
  Propstat refused{{}, 403, {}, {}};
  for (const Proppatch& p : patches) {
    for (const Property& prop : p.Props) refused.Props.push_back({prop.XMLName, {}, {}, {}});
  }
  return std::vector<Propstat>{std::move(refused)};
}

propfind readPropfind(std::string body, Failure& failure) {
  failure = {};
  propfind pf;
  if (body.empty()) {
    pf.Allprop = true;
    return pf;
  }
  auto doc = ParseXml(std::move(body));
  if (!doc) {
    failure = bad(doc.error().Is(core::ErrEOF) ? ErrInvalidPropfind : doc.error());
    return {};
  }
  const XmlElement& root = doc->root();
  if (!isDav(root, "propfind")) {
    failure = bad(core::Error(core::ErrorKind::kInvalid, "expected element <propfind> in name space DAV: but have <" +
                                                             root.local + ">"));
    return {};
  }
  // Children that are not recognised are skipped, so these flags, with Allprop and Propname,
  // record which forms were seen. Repeated prop or include elements have their names joined.
  bool hasProp = false, hasInclude = false;
  for (std::size_t i : root.children) {
    const XmlElement& c = doc->at(i);
    if (isDav(c, "allprop")) {
      pf.Allprop = true;
    } else if (isDav(c, "propname")) {
      pf.Propname = true;
    } else if (isDav(c, "prop") || isDav(c, "include")) {
      bool isProp = c.local == "prop";
      auto names = emptyChildren(*doc, c, failure);
      if (failure.status != 0) return {};
      auto& list = isProp ? pf.Prop : pf.Include;
      list.insert(list.end(), names.begin(), names.end());
      (isProp ? hasProp : hasInclude) = true;
    }
  }
  // Exactly one of allprop, propname and prop must be present, and include is accepted only beside
  // allprop. So allprop with include passes, while prop with include fails.
  bool invalid = (hasInclude && !pf.Allprop) || (pf.Allprop && (hasProp || pf.Propname)) ||
                 (hasProp && pf.Propname) || (!pf.Allprop && !pf.Propname && !hasProp);
  if (invalid) {
    failure = bad(ErrInvalidPropfind);
    return {};
  }
  return pf;
}

std::vector<Proppatch> readProppatch(std::string body, Failure& failure) {
  failure = {};
  auto doc = ParseXml(std::move(body));
  if (!doc) {
    // An empty body has no special meaning here, unlike in readPropfind: it goes to the parser
    // like any other.
    failure = bad(doc.error().Is(core::ErrEOF) ? core::Error(core::ErrorKind::kInvalid, "EOF") : doc.error());
    return {};
  }
  const XmlElement& root = doc->root();
  if (!isDav(root, "propertyupdate")) {
    failure = bad(core::Error(core::ErrorKind::kInvalid,
                              "expected element <propertyupdate> in name space DAV: but have <" + root.local + ">"));
    return {};
  }
  std::vector<Proppatch> patches;
  // Patches keep the order of the document. One unknown child or bad property drops the patches
  // read so far, so a body is never half accepted.
  for (std::size_t i : root.children) {
    const XmlElement& op = doc->at(i);
    bool remove = isDav(op, "remove");
    if (!remove && !isDav(op, "set")) {
      failure = bad(ErrInvalidProppatch);
      return {};
    }
    Proppatch p{remove, {}};
    for (std::size_t j : op.children) {
      const XmlElement& prop = doc->at(j);
      if (!isDav(prop, "prop")) continue;
      if (prop.children.empty()) {
        failure = bad(core::Error(core::ErrorKind::kInvalid, "prop must not be empty"));
        return {};
      }
      for (std::size_t k : prop.children) {
        const XmlElement& e = doc->at(k);
        // The property's own language wins over the one on its prop element. The content is copied
        // into a string because doc ends with this call, and the scope goes along so that prefixes
        // in the content keep their meaning.
        Property property{{e.ns, e.local}, e.lang.empty() ? prop.lang : e.lang, std::string(doc->Inner(e)), e.scope};
        // A removal names a property only, so it must come without content.
        if (remove && !property.InnerXML.empty()) {
          failure = bad(ErrInvalidProppatch);
          return {};
        }
        p.Props.push_back(std::move(property));
      }
    }
    patches.push_back(std::move(p));
  }
  return patches;
}

response makePropstatResponse(std::string_view href, std::vector<Propstat> propstats) {
  response r;
  r.Href.emplace_back();
  // Without forXml, because write escapes the href for XML later. Doing it here too would turn "&"
  // into "&amp;amp;".
  appendHrefEscaped(r.Href.back(), href, false);
  r.Propstat = std::move(propstats);
  return r;
}

core::Result<void> multistatusWriter::write(const response& r) {
  // With one href, exactly one of propstats and status must be set. With several, a status is
  // required and propstats are not allowed, as they could not be told apart by resource.
  bool valid = !r.Href.empty() &&
               (r.Href.size() == 1 ? (r.Propstat.empty() != r.Status.empty()) : (!r.Status.empty() && r.Propstat.empty()));
  if (!valid) return std::unexpected(core::Error(core::ErrorKind::kInvalid, "webdav: invalid response"));
  // Called only after the check, so a refused response adds nothing, not even the document's
  // start.
  started();
  out_ += "<D:response>";
  for (const std::string& h : r.Href) out_ += "<D:href>" + escape(h) + "</D:href>";
  for (const Propstat& ps : r.Propstat) {
    out_ += "<D:propstat><D:prop>";
    for (const Property& p : ps.Props) writeProperty(out_, p);
    out_ += "</D:prop><D:status>" + statusLine(ps.Status) + "</D:status>";
    // XMLError, like Error below, is raw markup and goes out unescaped, while descriptions are
    // plain text and are escaped.
    if (!ps.XMLError.empty()) out_ += "<D:error>" + ps.XMLError + "</D:error>";
    if (!ps.ResponseDescription.empty()) {
      out_ += "<D:responsedescription>" + escape(ps.ResponseDescription) + "</D:responsedescription>";
    }
    out_ += "</D:propstat>";
  }
  if (!r.Status.empty()) out_ += "<D:status>" + escape(r.Status) + "</D:status>";
  if (!r.Error.empty()) out_ += "<D:error>" + r.Error + "</D:error>";
  if (!r.ResponseDescription.empty()) {
    out_ += "<D:responsedescription>" + escape(r.ResponseDescription) + "</D:responsedescription>";
  }
  out_ += "</D:response>";
  return {};
}

std::string& multistatusWriter::started() {
  if (!started_) {
    // Binds the D prefix that the response elements, live values and lock elements rely on without
    // declaring it.
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    started_ = true;
  }
  return out_;
}

// Call this once, after the last response: started_ stays set, so another call would append a
// second end tag.
void multistatusWriter::close() {
  if (started_) out_ += "</D:multistatus>";
}

}  // namespace webdav
