#include "webdav/dead_props.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "core/unique_fd.h"
#include "webdav/xattr.h"
#include "webdav/xml.h"

namespace webdav {

namespace {

const char kUnsupportedId = 0;

// Our own attribute namespace; the rest of the name is the property's in Clark notation,
// "{namespace}local".
constexpr std::string_view kAttrPrefix = "user.tarnwell.prop.";
constexpr std::size_t kMaxAttrName = 255;
// The served folder's mark that some resource in it got a dead property.
constexpr const char* kUsedMark = "user.tarnwell.props";

using Scope = std::vector<std::pair<std::string, std::string>>;

std::string attrName(const xmlName& n) { return std::string(kAttrPrefix) + "{" + n.Space + "}" + n.Local; }

std::optional<xmlName> propName(std::string_view attr) {
  if (!attr.starts_with(kAttrPrefix)) return std::nullopt;
  attr.remove_prefix(kAttrPrefix.size());
  auto close = attr.rfind('}');  // a local name never holds one
  if (!attr.starts_with('{') || close == std::string_view::npos || close + 1 == attr.size()) return std::nullopt;
  return xmlName{std::string(attr.substr(1, close - 1)), std::string(attr.substr(close + 1))};
}

// A stored record: netstring-like fields "len:bytes" for the language and the namespace
// declarations (prefix and name, pair after pair), then the raw content.
void putField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

bool takeField(std::string_view& in, std::string_view& field) {
  std::size_t len = 0;
  auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), len);
  if (ec != std::errc() || end == in.data() + in.size() || *end != ':') return false;
  std::size_t at = static_cast<std::size_t>(end - in.data()) + 1;
  if (in.size() - at < len) return false;
  field = in.substr(at, len);
  in.remove_prefix(at + len);
  return true;
}

// The declarations that are in force (the innermost of each prefix), without "xml".
Scope effective(const Scope& scope) {
  Scope out;
  for (const auto& [prefix, uri] : scope) {
    if (prefix == "xml") continue;
    std::erase_if(out, [&](const auto& d) { return d.first == prefix; });
    out.emplace_back(prefix, uri);
  }
  return out;
}

std::string encode(const Property& p) {
  std::string decls;
  // Declarations matter only to content that holds elements.
  if (p.InnerXML.find('<') != std::string::npos) {
    for (const auto& [prefix, uri] : effective(p.Scope)) {
      putField(decls, prefix);
      putField(decls, uri);
    }
  }
  std::string out;
  putField(out, p.Lang);
  putField(out, decls);
  out += p.InnerXML;
  return out;
}

// The property element of a stored record; nullopt for a damaged record.
std::optional<std::string> render(const xmlName& name, std::string_view record) {
  std::string_view lang, decls, prefix, uri;
  if (!takeField(record, lang) || !takeField(record, decls)) return std::nullopt;
  std::string_view inner = record;
  std::string attrs;
  Scope scope;
  while (!decls.empty()) {
    if (!takeField(decls, prefix) || !takeField(decls, uri)) return std::nullopt;
    scope.emplace_back(prefix, uri);
  }
  // Text alone is written with the property's namespace as the default; content with elements
  // under a prefix of its own, with the declarations the content was written under, so that
  // its bytes mean what they meant.
  std::string tag = name.Local;
  if (scope.empty()) {
    if (!name.Space.empty()) attrs += " xmlns=\"" + escape(name.Space) + "\"";
  } else {
    if (!name.Space.empty()) {
      std::string own = "p";
      for (int n = 0; std::any_of(scope.begin(), scope.end(), [&](const auto& d) { return d.first == own; }); ++n) {
        own = "p" + std::to_string(n);
      }
      tag = own + ":" + name.Local;
      attrs += " xmlns:" + own + "=\"" + escape(name.Space) + "\"";
    }
    for (const auto& [p, u] : scope) {
      if (p.empty() && u.empty()) continue;
      attrs += (p.empty() ? std::string(" xmlns") : " xmlns:" + p) + "=\"" + escape(u) + "\"";
    }
  }
  if (!lang.empty()) attrs += " xml:lang=\"" + escape(lang) + "\"";
  std::string out = "<" + tag + attrs + ">";
  out += inner;
  out += "</" + tag + ">";
  return out;
}

// Reads what call (a list or get of extended attributes) gives into out, growing it as needed:
// 0 or an errno value. The first call offers room for the usual sizes, so that a file without
// attributes, or with small ones, costs one call each.
template <typename Call>
int readGrowing(Call call, std::string& out) {
  out.resize(1024);
  for (;;) {
    ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
    ssize_t size = call(nullptr, 0);  // too small: ask for the room it needs now
    if (size < 0) return errno;
    out.resize(static_cast<std::size_t>(size) + 1);  // never empty: no room asks for the size
  }
}

int setAttr(int fd, const std::string& attr, std::string_view value) {
  return SetXattr(fd, attr.c_str(), value.data(), value.size()) == 0 ? 0 : errno;
}

int removeAttr(int fd, const std::string& attr) { return RemoveXattr(fd, attr.c_str()) == 0 ? 0 : errno; }

// Our attributes of fd and their records.
core::Result<std::map<std::string, std::string>> readAll(int fd) {
  std::string names;
  auto list = [fd](char* buf, std::size_t size) { return ListXattrs(fd, buf, size); };
  if (int err = readGrowing(list, names); err != 0) {
    if (err == ENOTSUP) return std::unexpected(ErrDeadPropsUnsupported);
    return std::unexpected(core::Error::FromErrno(err, "listxattr"));
  }
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = std::min(names.find('\0', at), names.size());
    std::string attr = names.substr(at, end - at);
    at = end + 1;
    if (!propName(attr)) continue;
    std::string value;
    auto get = [fd, &attr](char* buf, std::size_t size) { return GetXattr(fd, attr.c_str(), buf, size); };
    if (int err = readGrowing(get, value); err != 0) {
      if (err == ENODATA) continue;  // removed meanwhile
      return std::unexpected(core::Error::FromErrno(err, "getxattr"));
    }
    out.emplace(std::move(attr), std::move(value));
  }
  return out;
}

std::size_t totalSize(const std::map<std::string, std::string>& props) {
  std::size_t total = 0;
  for (const auto& [attr, record] : props) total += attr.size() + record.size();
  return total;
}

// The status a failed attribute write gives its property.
int statusOf(int err) { return err == ENOSPC || err == E2BIG || err == ERANGE || err == EDQUOT ? 507 : 403; }

}  // namespace

const core::Error ErrDeadPropsUnsupported =
    core::Error::Shared(core::ErrorKind::kUnavailable, "webdav: dead properties not supported", &kUnsupportedId);

core::Result<core::UniqueFd> openResource(http_utils::FileSystem& fs, std::string_view name) {
  auto file = fs.OpenFile(name, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(file.error());
  core::UniqueFd fd = (*file)->TakeFd();
  if (!fd) return std::unexpected(ErrDeadPropsUnsupported);
  return fd;
}

core::Result<std::vector<DeadProp>> readDeadProps(int fd) {
  auto all = readAll(fd);
  if (!all) return std::unexpected(all.error());
  std::vector<DeadProp> out;
  for (const auto& [attr, record] : *all) {
    xmlName n = *propName(attr);
    if (auto element = render(n, record)) out.push_back({std::move(n), std::move(*element)});
  }
  return out;
}

core::Result<std::vector<Propstat>> patchDeadProps(http_utils::FileSystem& fs, std::string_view name,
                                                   const std::vector<Proppatch>& patches) {
  auto fd = openResource(fs, name);
  if (!fd) return std::unexpected(fd.error());
  auto before = readAll(fd->Get());
  if (!before) return std::unexpected(before.error());

  // The outcome in memory first: the limits are checked before anything is written.
  auto after = *before;
  const Property* failed = nullptr;
  int failedStatus = 0;
  for (const Proppatch& p : patches) {
    for (const Property& prop : p.Props) {
      std::string attr = attrName(prop.XMLName);
      if (p.Remove) {
        after.erase(attr);
        continue;
      }
      std::string record = encode(prop);
      if (!failed && (attr.size() > kMaxAttrName || record.size() > kMaxDeadProp)) {
        failed = &prop;
        failedStatus = 507;
      }
      after[attr] = std::move(record);
    }
  }
  if (!failed && totalSize(after) > kMaxDeadProps && totalSize(after) > totalSize(*before)) {
    failedStatus = 507;
    for (const Proppatch& p : patches) {
      for (const Property& prop : p.Props) {
        if (!failed && !p.Remove) failed = &prop;
      }
    }
  }

  // Then the changes, undone again when one fails; the folder is marked first, so that no
  // stored property goes unlisted.
  bool sets = std::any_of(patches.begin(), patches.end(), [](const Proppatch& p) { return !p.Remove; });
  if (!failed && sets) {
    if (auto root = openResource(fs, "")) (void)SetXattr(root->Get(), kUsedMark, "1", 1);
  }
  if (!failed) {
    std::vector<std::string> done;
    auto undo = [&] {
      for (const std::string& attr : done) {
        auto old = before->find(attr);
        if (old == before->end()) {
          (void)removeAttr(fd->Get(), attr);
        } else {
          (void)setAttr(fd->Get(), attr, old->second);
        }
      }
    };
    for (const Proppatch& p : patches) {
      for (const Property& prop : p.Props) {
        std::string attr = attrName(prop.XMLName);
        if (failed || std::find(done.begin(), done.end(), attr) != done.end()) continue;
        auto want = after.find(attr);
        auto had = before->find(attr);
        int err = 0;
        if (want == after.end()) {
          if (had != before->end()) err = removeAttr(fd->Get(), attr);
          if (err == ENODATA) err = 0;
        } else if (had == before->end() || had->second != want->second) {
          err = setAttr(fd->Get(), attr, want->second);
        }
        if (err == ENOTSUP) {
          undo();
          return std::unexpected(ErrDeadPropsUnsupported);
        }
        if (err != 0) {
          failed = &prop;
          failedStatus = statusOf(err);
          undo();
          break;
        }
        done.push_back(attr);
      }
    }
  }

  Propstat ok{{}, 200, {}, {}}, bad{{}, failedStatus, {}, {}}, dependent{{}, 424, {}, {}};
  for (const Proppatch& p : patches) {
    for (const Property& prop : p.Props) {
      Propstat& to = !failed ? ok : &prop == failed ? bad : dependent;
      to.Props.push_back({prop.XMLName, {}, {}, {}});
    }
  }
  std::vector<Propstat> out;
  for (Propstat* ps : {&ok, &bad, &dependent}) {
    if (!ps->Props.empty()) out.push_back(std::move(*ps));
  }
  return out;
}

bool mayHoldDeadProps(http_utils::FileSystem& fs) {
  auto root = openResource(fs, "");
  if (!root) return false;
  char mark;
  return GetXattr(root->Get(), kUsedMark, &mark, sizeof mark) >= 0 || errno == ERANGE;
}

StoredDeadProps saveDeadProps(http_utils::FileSystem& fs, std::string_view name) {
  StoredDeadProps saved;
  auto fd = openResource(fs, name);
  if (!fd) return saved;
  if (auto props = readAll(fd->Get())) saved.attrs.assign(props->begin(), props->end());
  return saved;
}

void restoreDeadProps(http_utils::FileSystem& fs, std::string_view name, const StoredDeadProps& saved) {
  if (saved.attrs.empty()) return;
  auto fd = openResource(fs, name);
  if (!fd) return;
  for (const auto& [attr, record] : saved.attrs) (void)setAttr(fd->Get(), attr, record);
}

void copyDeadProps(http_utils::FileSystem& fs, std::string_view src, std::string_view dst) {
  restoreDeadProps(fs, dst, saveDeadProps(fs, src));
}

}  // namespace webdav
