#pragma once
// Test support for the app tests: temporary folders, the test registry over HTTPS on loopback and
// the stand-in app-manager tool's state folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "support/port_child.hpp"
#include "support/temp_dir.hpp"

namespace agent::apps::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

using agent::testing::TempDir;

// The test CA of this test run, made once with the openssl tool.
inline const fs::path& testCaDir() {
  static TempDir dir;
  static bool made = [] {
    std::string cmd = std::string(AGENT_SOURCE_DIR) + "/tests/support/test_ca.sh " +
                      (dir.path() / "ca").string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("test_ca.sh failed");
    }
    return true;
  }();
  (void)made;
  static fs::path ca = dir.path() / "ca";
  return ca;
}

// The test registry (tests/support/registry/registry.py) on 127.0.0.1 with a certificate of the
// test CA, serving from its own folder; stopped and reaped on destruction.
class RegistryServer {
 public:
  RegistryServer()
      : child_({"/usr/bin/python3",
                std::string(AGENT_SOURCE_DIR) + "/tests/support/registry/registry.py", "--dir",
                dir_.path().string(), "--cert", (testCaDir() / "server.pem").string(), "--key",
                (testCaDir() / "server.key").string()},
               "the test registry") {}

  void stop() { child_.stop(); }

  std::uint16_t port() const { return static_cast<std::uint16_t>(child_.port()); }
  const fs::path& dir() const { return dir_.path(); }
  void serve(const std::string& file, const std::string& body) { writeText(dir() / file, body); }
  void faults(const nlohmann::json& faults) { writeText(dir() / "faults.json", faults.dump()); }
  // The request targets received so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream f(dir() / "requests.log");
    for (std::string l; std::getline(f, l);) {
      out.push_back(l);
    }
    return out;
  }

 private:
  TempDir dir_;
  agent::testing::PortReportingChild child_;
};

inline std::string caFile() { return (testCaDir() / "ca.pem").string(); }

inline config::AppSettings settingsFor(const RegistryServer& registry, const fs::path& agentDir) {
  config::AppSettings s;
  s.settingsRegistryHost = "localhost";
  s.settingsRegistryPort = registry.port();
  s.settingsAgentDir = agentDir.string();
  return s;
}

// The stand-in app-manager tool first on PATH, with its state in a fresh folder.
class AppMgrStandin {
 public:
  AppMgrStandin() {
    static bool onPath = [] {
      std::string path = std::string(AGENT_BINARY_DIR) + "/standins:" + std::getenv("PATH");
      ::setenv("PATH", path.c_str(), 1);
      return true;
    }();
    (void)onPath;
    ::setenv("APPMGR_STATE", dir_.path().c_str(), 1);
  }
  const fs::path& dir() const { return dir_.path(); }
  void apps(const nlohmann::json& apps) { writeText(dir() / "apps.json", apps.dump()); }
  nlohmann::json apps() const { return nlohmann::json::parse(readText(dir() / "apps.json")); }
  void faults(const nlohmann::json& faults) { writeText(dir() / "faults.json", faults.dump()); }
  // Every run so far: {"argv": [...], "stdin": "..."}.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir() / "log");
    for (std::string l; std::getline(f, l);) {
      out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace agent::apps::testing
