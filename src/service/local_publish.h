// Publishing and unpublishing folders in local platform mode, so that nobody edits the services
// file by hand. Both go through the registry like the desktop app's start and stop: the change is
// stored (services file, service database) and survives a restart, and a reload follows.
#pragma once

#include <boost/json/object.hpp>

#include <string>

#include "core/error.h"
#include "core/kv_store.h"
#include "fennox_utils/local_platform.h"
#include "http_server/router.h"
#include "service/instance.h"
#include "service/service_control.h"

namespace service {

struct LocalPublisher {
  fennox_utils::LocalPlatform& platform;
  ServiceControl& services;
  core::KvStore& db;

  // Publishes an existing directory given by its absolute path: the service that published it
  // before is started again, else a new service named after the folder is added and started.
  // Answers {"id", "subdomain", "serve_path"}. Errors: a relative path or one that is not a
  // directory is kInvalid; the platform's and the registry's errors as they come.
  core::Result<boost::json::object> Publish(const std::string& folder);
  // Unpublishes the service serving folder, or the service with that subdomain. kNotExist when
  // no running service matches.
  core::Result<void> Unpublish(const std::string& folderOrSubdomain);
};

// POST /local/publish {"folder": path} answers the published service as JSON;
// POST /local/unpublish {"folder": path} or {"subdomain": name} answers "OK". Bad input is 400, an
// unknown folder 404, other failures 500 with the error's text; without local publishing (the
// platform is not local) both answer 404. instance must outlive the router.
void addLocalRoutes(http_server::Router& router, Instance& instance);

}  // namespace service
