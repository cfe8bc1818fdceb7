// Test support: a file service's whole handler (NewHandler) over a fresh store, served on a
// loopback port, with a served folder to fill and curl as the client.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "filemanager/handler.h"
#include "testing/http_server.h"
#include "testing/util.h"

namespace filemanager::testing {

struct CurlAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

class ServedFolder {
 public:
  // rules: the first user's rules (user 1 is the administrator acting for local requests).
  explicit ServedFolder(std::vector<Rule> rules = {}) {
    // Programs run for the served folder run as its owner: "nobody" for one root owns.
    std::filesystem::permissions(tmp_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::create_directories(served());
    std::filesystem::create_directories(install());
    db_ = std::move(OpenDatabase(tmp_.path() + "/fm.db").value());
    store_ = std::move(NewStorage(*db_).value());
    Settings settings;
    settings.Key = std::string(64, 'k');
    store_->Settings->Save(settings).value();
    User admin;
    admin.Username = "admin";
    admin.Password = "hash";
    admin.Scope = ".";
    admin.Perm.Admin = true;
    admin.Rules = std::move(rules);
    store_->Users->Save(admin).value();
    fennox_utils::Service service;
    service.Subdomain = "sub";
    NewHandlerArgs args;
    args.p2pWebdavRouteRegexp = "^/p2p/sub(/.*)?$";
    args.service = std::make_shared<fennox_utils::SharedService>(service);
    args.store = store_.get();
    args.installDir = install();
    args.servePath = served();
    args.lockSystem = webdav::NewMemLS();
    args.recycleBin = ".RecycleTrashBin";
    server_ = std::make_unique<http_server::testing::TestServer>(NewHandler(std::move(args)));
  }

  std::string served() const { return tmp_.path() + "/served"; }
  std::string install() const { return tmp_.path() + "/install"; }
  std::string scratch() const { return tmp_.path(); }
  Storage& store() { return *store_; }

  // Writes content at path below the served folder, making its folders.
  void Put(const std::string& path, const std::string& content = "x") const {
    std::filesystem::path file = served() + "/" + path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // GET target with curl; the body is also left in the file `saveAs` when given.
  CurlAnswer Get(const std::string& target, const std::string& saveAs = "") const {
    std::string out = saveAs.empty() ? tmp_.path() + "/answer" : saveAs;
    std::string meta =
        core::testing::Shell("curl -s -g -o '" + out + "' -w '%{http_code} %{content_type}' '" +
                             server_->Url() + target + "'");
    CurlAnswer answer;
    auto blank = meta.find(' ');
    answer.status = std::stoi(meta.substr(0, blank));
    answer.contentType = blank == std::string::npos ? "" : meta.substr(blank + 1);
    std::ifstream in(out, std::ios::binary);
    answer.body.assign(std::istreambuf_iterator<char>(in), {});
    return answer;
  }

 private:
  core::testing::TempDir tmp_;
  std::unique_ptr<core::KvStore> db_;
  std::unique_ptr<Storage> store_;
  std::unique_ptr<http_server::testing::TestServer> server_;
};

}  // namespace filemanager::testing
