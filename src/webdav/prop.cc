#include "webdav/prop.h"

#include <fcntl.h>

#include <cstdio>
#include <functional>
#include <unordered_map>

#include "core/file_util.h"
#include "http_server/response.h"
#include "http_utils/http_date.h"
#include "http_utils/mime.h"
#include "http_utils/sniff.h"
#include "webdav/tree.h"
#include "webdav/xml.h"

namespace webdav {

namespace {

const char kInvalidPropfindId = 0, kInvalidProppatchId = 0;

struct ResourceView {
  http_utils::FileSystem& fs;
  const ETagRequest& etag;
  std::string_view name;
  const http_utils::FileInfo& info;
};

using ValueFunc = std::function<core::Result<std::string>(const ResourceView&)>;

struct LiveProp {
  ValueFunc value;  // empty: the property is known but has no value here
  bool dir = false;  // whether a collection has it
};

core::Result<std::string> findContentType(const ResourceView& r) {
  if (std::string type = http_utils::TypeByExtension(http_utils::Ext(r.name)); !type.empty()) return type;
  auto file = r.fs.OpenFile(r.name, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  char buf[512];
  std::size_t have = 0;
  while (have < sizeof buf) {
    auto n = (*file)->Read({buf + have, sizeof buf - have});
    if (!n) {
      if (n.error().Is(core::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    have += *n;
  }
  return std::string(http_utils::DetectContentType({buf, have}));
}

const std::unordered_map<std::string, LiveProp>& liveProps() {
  static const std::unordered_map<std::string, LiveProp> table = {
      {"resourcetype",
       {[](const ResourceView& r) -> core::Result<std::string> {
          return r.info.isDir ? "<D:collection xmlns:D=\"DAV:\"/>" : "";
        },
        true}},
      {"displayname",
       {[](const ResourceView& r) -> core::Result<std::string> {
          std::string clean = core::CleanPath("/" + std::string(r.name));
          if (clean == "/") return std::string();
          return escapeXML(r.info.name);
        },
        true}},
      {"getcontentlength",
       {[](const ResourceView& r) -> core::Result<std::string> { return std::to_string(r.info.size); }, false}},
      {"getlastmodified",
       {[](const ResourceView& r) -> core::Result<std::string> { return http_utils::FormatHttpDate(r.info.modTime); },
        true}},
      {"getcontenttype", {findContentType, false}},
      {"getetag",
       {[](const ResourceView& r) { return findETag(r.fs, r.etag, r.name, r.info); }, false}},
      {"supportedlock",
       {[](const ResourceView&) -> core::Result<std::string> {
          return "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
                 "<D:write/></D:locktype></D:lockentry>";
        },
        true}},
      {"creationdate", {}},
      {"getcontentlanguage", {}},
      {"lockdiscovery", {}},
  };
  return table;
}

// The live property of a name that has a value for this kind of resource, or nullptr.
const LiveProp* liveWithValue(const xmlName& n, bool isDir) {
  if (n.Space != kDavNs) return nullptr;
  auto it = liveProps().find(n.Local);
  if (it == liveProps().end() || !it->second.value || (isDir && !it->second.dir)) return nullptr;
  return &it->second;
}

core::Result<http_utils::FileInfo> openAndStat(http_utils::FileSystem& fs, std::string_view name) {
  auto file = fs.OpenFile(name, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  return (*file)->Stat();
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

Failure bad(const core::Error& err) { return {400, err}; }

// Every child of e is an empty element; their names, or a failure.
std::vector<xmlName> emptyChildren(const XmlDocument& doc, const XmlElement& e, Failure& failure) {
  std::vector<xmlName> names;
  for (std::size_t i : e.children) {
    const XmlElement& c = doc.at(i);
    if (!c.firstContent.empty()) {
      failure = bad(core::Error(core::ErrorKind::kInvalid, "unexpected token " + c.firstContent));
      return {};
    }
    names.push_back({c.ns, c.local});
  }
  if (names.empty()) failure = bad(core::Error(core::ErrorKind::kInvalid, e.local + " must not be empty"));
  return names;
}

bool isDav(const XmlElement& e, std::string_view local) { return e.ns == kDavNs && e.local == local; }

void writeProperty(std::string& out, const Property& p) {
  std::string tag = p.XMLName.Space == kDavNs ? "D:" + p.XMLName.Local : p.XMLName.Local;
  out += "<" + tag;
  if (p.XMLName.Space != kDavNs && !p.XMLName.Space.empty()) out += " xmlns=\"" + escape(p.XMLName.Space) + "\"";
  if (!p.Lang.empty()) out += " xml:lang=\"" + escape(p.Lang) + "\"";
  out += ">";
  out += p.InnerXML;
  out += "</" + tag + ">";
}

std::string hrefEscape(std::string_view href) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : href) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http_server::StatusText(status));
}

}  // namespace

const core::Error ErrInvalidPropfind =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid propfind", &kInvalidPropfindId);
const core::Error ErrInvalidProppatch =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid proppatch", &kInvalidProppatchId);

core::Result<std::string> findETag(http_utils::FileSystem& fs, const ETagRequest& etag, std::string_view name,
                                   const http_utils::FileInfo& info) {
  EtagFileInfo e{std::string(name), info, &fs};
  auto hashed = e.ETag(etag.etagType, etag.range);
  if (hashed || !hashed.error().Is(ErrNotImplemented)) return hashed;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.modTime.time_since_epoch()).count();
  return "\"" + hex(static_cast<std::uint64_t>(ns)) + hex(static_cast<std::uint64_t>(info.size)) + "\"";
}

namespace {

// The values of names for a resource already opened and stated.
std::vector<Propstat> propsOf(const ResourceView& view, const std::vector<xmlName>& names,
                              core::Result<void>& failed) {
  Propstat found{{}, 200, {}, {}}, missing{{}, 404, {}, {}};
  for (const xmlName& n : names) {
    if (const LiveProp* live = liveWithValue(n, view.info.isDir)) {
      auto value = live->value(view);
      if (!value) {
        failed = std::unexpected(value.error());
        return {};
      }
      found.Props.push_back({n, {}, std::move(*value)});
    } else {
      missing.Props.push_back({n, {}, {}});
    }
  }
  std::vector<Propstat> out;
  if (!found.Props.empty()) out.push_back(std::move(found));
  if (!missing.Props.empty()) out.push_back(std::move(missing));
  if (out.empty()) out.push_back({{}, 200, {}, {}});
  return out;
}

// The names of the live properties a resource of this kind has.
std::vector<xmlName> propnamesOf(const http_utils::FileInfo& info) {
  std::vector<xmlName> names;
  for (const auto& [local, live] : liveProps()) {
    xmlName n{std::string(kDavNs), local};
    if (liveWithValue(n, info.isDir)) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace

core::Result<std::vector<Propstat>> props(http_utils::FileSystem& fs, const ETagRequest& etag,
                                          std::string_view name, const std::vector<xmlName>& names) {
  auto info = openAndStat(fs, name);
  if (!info) return std::unexpected(info.error());
  core::Result<void> failed;
  auto out = propsOf(ResourceView{fs, etag, name, *info}, names, failed);
  if (!failed) return std::unexpected(failed.error());
  return out;
}

core::Result<std::vector<xmlName>> propnames(http_utils::FileSystem& fs, std::string_view name) {
  auto info = openAndStat(fs, name);
  if (!info) return std::unexpected(info.error());
  return propnamesOf(*info);
}

core::Result<std::vector<Propstat>> allprop(http_utils::FileSystem& fs, const ETagRequest& etag,
                                            std::string_view name, const std::vector<xmlName>& include) {
  // One open and stat serves both the names and their values.
  auto info = openAndStat(fs, name);
  if (!info) return std::unexpected(info.error());
  std::vector<xmlName> names = propnamesOf(*info);
  for (const xmlName& n : include) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  core::Result<void> failed;
  auto out = propsOf(ResourceView{fs, etag, name, *info}, names, failed);
  if (!failed) return std::unexpected(failed.error());
  return out;
}

core::Result<std::vector<Propstat>> patch(http_utils::FileSystem& fs, std::string_view name,
                                          const std::vector<Proppatch>& patches) {
  Propstat conflict{{}, 403, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>", {}};
  Propstat failedDep{{}, 424, {}, {}};
  for (const Proppatch& p : patches) {
    for (const Property& prop : p.Props) {
      bool live = prop.XMLName.Space == kDavNs && liveProps().contains(prop.XMLName.Local);
      (live ? conflict : failedDep).Props.push_back({prop.XMLName, {}, {}});
    }
  }
  if (!conflict.Props.empty()) {
    std::vector<Propstat> out{std::move(conflict)};
    if (!failedDep.Props.empty()) out.push_back(std::move(failedDep));
    return out;
  }
  auto file = fs.OpenFile(name, O_RDWR, 0);
  if (!file) return std::unexpected(file.error());
  // Resources here hold no dead properties: every one is refused.
  Propstat refused{{}, 403, {}, {}};
  for (const Proppatch& p : patches) {
    for (const Property& prop : p.Props) refused.Props.push_back({prop.XMLName, {}, {}});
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
        Property property{{e.ns, e.local}, e.lang.empty() ? prop.lang : e.lang, std::string(doc->Inner(e))};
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
  r.Href.push_back(hrefEscape(href));
  r.Propstat = std::move(propstats);
  return r;
}

core::Result<void> multistatusWriter::write(const response& r) {
  bool valid = !r.Href.empty() &&
               (r.Href.size() == 1 ? (r.Propstat.empty() != r.Status.empty()) : (!r.Status.empty() && r.Propstat.empty()));
  if (!valid) return std::unexpected(core::Error(core::ErrorKind::kInvalid, "webdav: invalid response"));
  if (!started_) {
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    started_ = true;
  }
  out_ += "<D:response>";
  for (const std::string& h : r.Href) out_ += "<D:href>" + escape(h) + "</D:href>";
  for (const Propstat& ps : r.Propstat) {
    out_ += "<D:propstat><D:prop>";
    for (const Property& p : ps.Props) writeProperty(out_, p);
    out_ += "</D:prop><D:status>" + statusLine(ps.Status) + "</D:status>";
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

void multistatusWriter::close() {
  if (started_) out_ += "</D:multistatus>";
}

}  // namespace webdav
