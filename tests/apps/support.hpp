#pragma once
// Test support for the app tests: temporary folders, the test registry over HTTPS on loopback and
// the stand-in app-manager tool's state folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"

extern char** environ;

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

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "apps-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  RegistryServer() {
    const fs::path& ca = testCaDir();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string script = std::string(AGENT_SOURCE_DIR) + "/tests/support/registry/registry.py";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script,
                                     "--dir",
                                     dir_.path().string(),
                                     "--cert",
                                     (ca / "server.pem").string(),
                                     "--key",
                                     (ca / "server.key").string()};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start the test registry");
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    ::close(fds[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~RegistryServer() { stop(); }
  RegistryServer(const RegistryServer&) = delete;
  RegistryServer& operator=(const RegistryServer&) = delete;

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::uint16_t port() const { return port_; }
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
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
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
