// WebDAV properties of a resource, the PROPFIND and PROPPATCH bodies, and multistatus answers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http_utils/file.h"
#include "webdav/lock_xml.h"

namespace webdav {

struct xmlName {
  std::string Space;  // namespace name
  std::string Local;
  bool operator==(const xmlName&) const = default;
};

struct Property {
  xmlName XMLName;
  std::string Lang;      // xml:lang, written only when not empty
  std::string InnerXML;  // the content, written verbatim
  // The namespace declarations in scope where the content was read (prefix, namespace name),
  // outermost first: what the content's own prefixes mean. Empty when not known.
  std::vector<std::pair<std::string, std::string>> Scope;
};

struct Propstat {
  std::vector<Property> Props;
  int Status = 0;
  std::string XMLError;             // raw XML of a D:error element; "" for none
  std::string ResponseDescription;  // "" for none
};

struct Proppatch {
  bool Remove = false;
  std::vector<Property> Props;
};

struct propfind {
  bool Allprop = false;
  bool Propname = false;
  std::vector<xmlName> Prop;
  std::vector<xmlName> Include;
};

// What the client asked for about ETags: the "Etag-Type" and "Range" request headers.
struct ETagRequest {
  std::string etagType;
  std::string range;
};

// The properties a PROPFIND asks for, resolved once for a whole walk and then written for each
// resource: with propname, the names of the live properties the resource has and of its dead
// ones (empty values); with allprop, those properties and the include names; else the names
// asked for. Values found go under 200, unknown names (and those a collection lacks) under 404;
// one empty 200 propstat when nothing was asked. A resource is opened only for a property that
// needs its content (content sniffing, a content-hash ETag) and for its dead properties when
// something but live ones is asked for: blocking. Built once per request, then not changed.
struct DeadProp;  // dead_props.h

class PropFinder {
 public:
  // locks: where lock discovery looks (none: no locks shown).
  PropFinder(http_utils::FileSystem& fs, LockSystem* locks, ETagRequest etag, const propfind& pf);

  // Whether writeResponse needs the resource's dead properties: something but live properties
  // is asked, and the folder may have some.
  bool wantsDeadProps() const { return deadPossible_; }

  // Appends the multistatus response element of the resource name: href is its URL path (not
  // yet escaped); root tells that name is the served folder itself (which has no display name);
  // dead holds its dead properties when wantsDeadProps. A failing property leaves out as it was
  // and fails the call.
  core::Result<void> writeResponse(std::string& out, std::string_view href, std::string_view name,
                                   const http_utils::FileInfo& info, bool root,
                                   const std::vector<DeadProp>& dead) const;

 private:
  // What one kind of resource (file or collection) gets inside its 200 propstat's prop element:
  // texts[0], the value of the live property values[0], texts[1], ... (indices in the table of
  // live properties); and in its 404 one: missing. texts[i + 1] begins with the end tag of
  // values[i], closes[i] bytes long.
  struct Plan {
    std::vector<std::string> texts;
    std::vector<std::size_t> values;
    std::vector<std::size_t> closes;
    bool live = false;             // a live property goes under 200
    std::string missing;           // names no resource of this kind has
    std::vector<xmlName> unknown;  // names that only a dead property may have
  };
  static Plan planFor(const propfind& pf, bool isDir);

  http_utils::FileSystem& fs_;
  LockSystem* locks_;
  ETagRequest etag_;
  bool allDead_ = false;    // every dead property is written (allprop)
  bool deadNames_ = false;  // every dead property's name is written (propname)
  std::vector<Plan> plans_;  // [0] files, [1] collections
  bool deadPossible_ = false;
};

// Applies property updates. Live properties are protected: when any is named nothing changes
// (403 for those, 424 for the rest). Others are dead properties, set and removed all or nothing;
// on a resource that cannot hold them, each is refused (403). Blocking.
core::Result<std::vector<Propstat>> patch(http_utils::FileSystem& fs, std::string_view name,
                                          const std::vector<Proppatch>& patches);

// Reads a PROPFIND body (an empty one asks for all properties).
propfind readPropfind(std::string body, Failure& failure);
// Reads a PROPPATCH body.
std::vector<Proppatch> readProppatch(std::string body, Failure& failure);

// The ETag of a resource: the content hash the client asked for, else the quoted
// modification-time/size form.
core::Result<std::string> findETag(http_utils::FileSystem& fs, const ETagRequest& etag,
                                   std::string_view name, const http_utils::FileInfo& info);
// The same ETag appended to out.
core::Result<void> appendETag(std::string& out, http_utils::FileSystem& fs, const ETagRequest& etag,
                              std::string_view name, const http_utils::FileInfo& info);

// A multistatus response element.
struct response {
  std::vector<std::string> Href;
  std::vector<webdav::Propstat> Propstat;
  std::string Status;
  std::string Error;
  std::string ResponseDescription;
};
response makePropstatResponse(std::string_view href, std::vector<Propstat> propstats);

// Writes a multistatus document into a string, one response at a time.
class multistatusWriter {
 public:
  explicit multistatusWriter(std::string& out) : out_(out) {}
  // Appends a response; kInvalid "webdav: invalid response" for one with neither or both of
  // propstats and a status, or without an href.
  core::Result<void> write(const response& r);
  // The document, started if it was not: for a caller appending whole response elements itself
  // (PropFinder::writeResponse).
  std::string& started();
  // Ends the document; nothing at all when nothing was written.
  void close();

 private:
  std::string& out_;
  bool started_ = false;
};

extern const core::Error ErrInvalidPropfind;   // "webdav: invalid propfind"
extern const core::Error ErrInvalidProppatch;  // "webdav: invalid proppatch"

}  // namespace webdav
