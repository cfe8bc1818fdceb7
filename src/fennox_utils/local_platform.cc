/*
 * Answers platform calls from a JSON file that is read afresh on every call, with no copy kept in
 * memory between calls. Changes to an existing service go through modify, which loads the list,
 * edits one record and writes the whole list back; AddService does the same for a new record. mu_
 * is held from load to save, so calls on one object cannot overwrite each other's changes.
 */
#include "fennox_utils/local_platform.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/file_util.h"
#include "core/log.h"

namespace fennox_utils {

LocalPlatform::LocalPlatform(std::string path) : path_(std::move(path)) {}

// Takes no lock itself, so the caller must hold mu_. An absent file and a blank one both give an
// empty list; other failures are logged and returned, which stops callers before they reach save.
core::Result<std::vector<Service>> LocalPlatform::load() {
  auto content = core::ReadFile(path_);
  if (!content) {
    if (content.error().Is(core::ErrNotExist)) return std::vector<Service>{};
    core::Log().Error("read local services file error", {{"error", content.error()}});
    return std::unexpected(content.error());
  }
  // Checked before decoding because blank text is not valid JSON and would otherwise be reported
  // as a parse error.
  if (content->find_first_not_of(" \t\r\n") == std::string::npos) return std::vector<Service>{};
  auto services = DecodeServices(*content);
  if (!services) {
    core::Error err(core::ErrorKind::kInvalid, "parse " + path_ + ": " + services.error().text());
    core::Log().Error("read local services file error", {{"error", err}});
    return std::unexpected(err);
  }
  return services;
}

// The caller must hold mu_ and pass the complete list, since whatever is absent from it disappears
// from the file. Mode 0600 limits access to the owner.
core::Result<void> LocalPlatform::save(const std::vector<Service>& services) {
  boost::json::array list;
  for (const Service& s : services) list.push_back(ToJson(s));
  return core::WriteFileAtomic(path_, boost::json::serialize(list) + "\n", 0600);
}

// With a null fn this is a plain lookup that writes nothing. Otherwise fn edits the loaded list,
// and the record is returned only after the save succeeded. fn runs with mu_ held, so it must not
// call back into this object.
core::Result<Service> LocalPlatform::modify(std::int64_t id,
                                            const std::function<void(Service&)>& fn) {
  std::lock_guard lock(mu_);
  auto services = load();
  if (!services) return std::unexpected(services.error());
  auto it = std::find_if(services->begin(), services->end(),
                         [id](const Service& s) { return s.Id == id; });
  if (it == services->end()) return std::unexpected(ReasonError(404));
  if (fn) {
    fn(*it);
    if (auto saved = save(*services); !saved) return std::unexpected(saved.error());
  }
  return *it;
}

core::Result<std::vector<Service>> LocalPlatform::PostResourceServices(const std::string&,
                                                                       const std::string&,
                                                                       const std::string&,
                                                                       const std::string&) {
  // AllServices takes mu_, which is not recursive, so locking here as well would deadlock. The
  // filter works on the returned list and leaves the file alone.
  auto services = AllServices();
  if (!services) return services;
  std::erase_if(*services, [](const Service& s) { return s.Started == 0; });
  return services;
}

core::Result<Service> LocalPlatform::StartService(const std::string&, std::int64_t serviceId,
                                                  const Cookie&) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Starting a service that is already started succeeds too and moves StartedAt forward.
  return modify(serviceId, [&](Service& s) {
    s.Started = 1;
    s.StartedAt = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  });
}

core::Result<void> LocalPlatform::StopService(const std::string&, std::int64_t serviceId,
                                              const Cookie&) {
  // StartedAt keeps the time of the last start.
  auto stopped = modify(serviceId, [](Service& s) { s.Started = 0; });
  if (!stopped) return std::unexpected(stopped.error());
  return {};
}

core::Result<void> LocalPlatform::UpdateService(const std::string&, std::int64_t serviceId,
                                                const std::string& name, const Cookie&) {
  // Only the display name changes; the subdomain stays as it was chosen when the service was
  // added.
  auto updated = modify(serviceId, [&](Service& s) { s.Name = name; });
  if (!updated) return std::unexpected(updated.error());
  return {};
}

core::Result<void> LocalPlatform::PauseOrResumeService(bool, const std::string&,
                                                       std::int64_t serviceId, const Cookie&) {
  // The null function makes this an existence check, so the pause flag is neither read nor stored.
  auto found = modify(serviceId, nullptr);
  if (!found) return std::unexpected(found.error());
  return {};
}

core::Result<Service> LocalPlatform::GetServiceDetail(const std::string&,
                                                      std::int64_t serviceId) {
  return modify(serviceId, nullptr);
}

core::Result<std::vector<Service>> LocalPlatform::AllServices() {
  std::lock_guard lock(mu_);
  return load();
}

core::Result<Service> LocalPlatform::AddService(const std::string& name, const std::string& os) {
  // Held through the save, so two concurrent adds cannot pick the same id or subdomain.
  std::lock_guard lock(mu_);
  auto services = load();
  if (!services) return std::unexpected(services.error());
  auto taken = [&](const std::string& sub) {
    return std::any_of(services->begin(), services->end(),
                       [&](const Service& s) { return s.Subdomain == sub; });
  };
  std::string base = SubdomainFromName(name);
  std::string subdomain = base;
  // Numbering starts at 2 because the bare name counts as the first: with "docs" and "docs-2"
  // taken, the result is "docs-3". The base is cut to make room for the suffix, so a 63-character
  // base keeps 61 characters before "-2" and the label stays within 63.
  for (int n = 2; taken(subdomain); ++n) {
    std::string suffix = "-" + std::to_string(n);
    subdomain = base.substr(0, 63 - suffix.size()) + suffix;
  }
  Service s;
  // The new id is one above the highest in the file, so ids 1 and 4 lead to 5 and gaps are not
  // refilled.
  for (const Service& other : *services) s.Id = std::max(s.Id, other.Id);
  s.Id += 1;
  s.Name = name;
  s.Subdomain = subdomain;
  s.CreatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  s.Os = os;
  s.Version.Version = "local";
  s.Version.Webdav = 1;
  services->push_back(s);
  if (auto saved = save(*services); !saved) return std::unexpected(saved.error());
  return s;
}

// A run of other characters becomes one hyphen, and none is written at the start: "My  Docs!"
// gives "my-docs". Bytes outside ASCII count as other characters too.
std::string SubdomainFromName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    // The cut may fall right after a hyphen, which is why trailing hyphens are trimmed after the
    // loop and not before it.
    if (out.size() == 63) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "folder" : out;
}

}  // namespace fennox_utils
