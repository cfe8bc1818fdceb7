/*
 * Turns the body of a lock request into flags and owner markup, and turns a lock back into XML.
 * Reading parses the whole body, checks the root's name, gathers flags from its children and
 * judges them only at the end, reporting through the failure argument. Writing rests on one
 * function that appends a single lock element, shared by the stand-alone document here and the
 * lockdiscovery property in prop.cc.
 */
#include "webdav/lock_xml.h"

#include "webdav/xml.h"

namespace webdav {

namespace {
const char kInvalidLockInfoId = 0, kUnsupportedLockInfoId = 0;
}

const core::Error ErrInvalidLockInfo =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: invalid lock info", &kInvalidLockInfoId);
const core::Error ErrUnsupportedLockInfo =
    core::Error::Shared(core::ErrorKind::kInvalid, "webdav: unsupported lock info", &kUnsupportedLockInfoId);

lockInfo readLockInfo(std::string body, Failure& failure) {
  failure = {};
  lockInfo li;
  // Status stays 0 and write stays false, which no parsed body can give on success, so a refresh
  // can be told apart.
  if (body.empty()) return li;
  auto doc = ParseXml(std::move(body));
  if (!doc) {
    failure = {400, doc.error().Is(core::ErrEOF) ? ErrInvalidLockInfo : doc.error()};
    return {};
  }
  const XmlElement& root = doc->root();
  if (root.local != "lockinfo") {
    failure = {400, core::Error(core::ErrorKind::kInvalid,
                                "expected element type <lockinfo> but have <" + root.local + ">")};
    return {};
  }
  for (std::size_t i : root.children) {
    const XmlElement& child = doc->at(i);
    if (child.local == "owner") {
      li.ownerXML = doc->Inner(child);
    } else if (child.local == "lockscope" || child.local == "locktype") {
      for (std::size_t j : child.children) {
        const std::string& name = doc->at(j).local;
        if (child.local == "lockscope") {
          li.exclusive |= name == "exclusive";
          li.shared |= name == "shared";
        } else {
          li.write |= name == "write";
        }
      }
    }
  }
  // Equal flags cover two cases at once: no scope named (false, false) and both named (true,
  // true).
  if (li.exclusive == li.shared || !li.write) {
    failure = {501, ErrUnsupportedLockInfo};
    return {};
  }
  return li;
}

void appendActiveLock(std::string& out, std::string_view token, const LockDetails& details) {
  // The D prefix is not declared here, so out must already be inside an element that binds it.
  out += "<D:activelock>\n\t<D:locktype><D:write/></D:locktype>\n\t<D:lockscope>";
  out += details.Shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope>\n\t<D:depth>";
  out += details.ZeroDepth ? "0" : "infinity";
  out += "</D:depth>\n\t<D:owner>";
  // The owner is markup already, so escaping it like the token and root would turn its tags into
  // text.
  out += details.OwnerXML;
  out += "</D:owner>\n\t<D:timeout>";
  if (details.Duration.count() < 0) {
    out += "Infinite";
  } else {
    out += "Second-";
    // The cast cuts toward zero: 59.9 seconds left gives "Second-59".
    out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(details.Duration).count());
  }
  out += "</D:timeout>\n\t<D:locktoken><D:href>";
  out += escape(token);
  out += "</D:href></D:locktoken>\n\t<D:lockroot><D:href>";
  out += escape(details.Root);
  out += "</D:href></D:lockroot>\n</D:activelock>";
}

void writeLockInfo(http_server::Response& resp, std::string_view token, const LockDetails& details) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  appendActiveLock(body, token, details);
  body += "</D:lockdiscovery></D:prop>";
  resp.SetBody(std::move(body));
}

}  // namespace webdav
