// Development certificates for tests, made by tools/dev-pki in a temporary directory: one
// authority with a server pair "relay" (127.0.0.1, localhost, ::1) and client pairs made on
// demand, and a second, foreign authority.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/file_util.h"
#include "fennox_utils/certkey.h"
#include "testing/util.h"

namespace proxy {

class TestPki {
 public:
  TestPki() {
    run(dir_.path() + "/ours", "server relay 127.0.0.1 localhost ::1");
    run(dir_.path() + "/foreign", "ca");
  }

  // Trusts our authority and presents the pair `name` issued by it ("relay" or a client).
  fennox_utils::TlsConfig Config(const std::string& name) { return config("ours", name); }
  // Trusts our authority but presents a pair issued by the foreign one.
  fennox_utils::TlsConfig ForeignConfig(const std::string& name) { return config("foreign", name); }
  // A file of ours: "ca.pem", "relay.pem", "alice.key" ... (the pair is made when missing).
  std::string File(const std::string& file) {
    auto dot = file.rfind('.');
    std::string name = file.substr(0, dot);
    if (name != "ca") pair("ours", name);
    return dir_.path() + "/ours/" + file;
  }

 private:
  static void run(const std::string& dir, const std::string& args) {
    std::string cmd = std::string(TARNWELL_DEV_PKI) + " " + dir + " " + args;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dev-pki failed: " + cmd);
  }
  void pair(const std::string& which, const std::string& name) {
    std::string dir = dir_.path() + "/" + which;
    if (!core::ReadFile(dir + "/" + name + ".pem")) run(dir, "client " + name);
  }
  fennox_utils::TlsConfig config(const std::string& which, const std::string& name) {
    pair(which, name);
    std::string dir = dir_.path() + "/" + which;
    fennox_utils::TlsConfig c;
    c.RootCaPem = *core::ReadFile(dir_.path() + "/ours/ca.pem");
    c.ProxyClientCertPem = *core::ReadFile(dir + "/" + name + ".pem");
    c.ProxyClientKeyPem = *core::ReadFile(dir + "/" + name + ".key");
    return c;
  }

  core::testing::TempDir dir_;
};

}  // namespace proxy
