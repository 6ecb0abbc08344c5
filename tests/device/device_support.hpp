#pragma once
// Helpers of the device tests: a temporary folder, a recording logger, a process runner that
// records what it is asked to run, and a DNS stub process on loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/logger.hpp"
#include "sys/process.hpp"

extern char** environ;

namespace agent::device::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "device-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class RecordingLogger : public Logger {
 public:
  void log(const LogLevel& level, std::string_view, std::string_view message,
           const std::source_location*) override {
    std::lock_guard lock(mutex_);
    lines.push_back({level.kind, std::string(message)});
  }
  struct Line {
    LogLevelKind kind;
    std::string message;
  };
  std::vector<Line> lines;

 private:
  std::mutex mutex_;
};

// One command as a runner saw it: the program (or "sh -c") followed by its arguments.
using Command = std::vector<std::string>;

// Records every command, then hands it to `inner` (the real runner unless a test says otherwise).
// `override`, when set, answers instead of `inner` for the commands it returns a value for.
class RecordingRunner : public sys::ProcessRunner {
 public:
  explicit RecordingRunner(sys::ProcessRunner& inner) : inner_(inner) {}

  std::function<std::optional<sys::ExitCode>(const Command&)> override;
  std::vector<Command> commands;

  sys::StatusResult runStatus(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input) override {
    Command c{program};
    c.insert(c.end(), args.begin(), args.end());
    commands.push_back(c);
    if (override) {
      if (auto code = override(c)) {
        return sys::StatusResult{*code, {}, {}};
      }
    }
    return inner_.runStatus(program, args, input);
  }
  std::string runOutput(const std::string& program, const std::vector<std::string>& args,
                        std::string_view input) override {
    Command c{program};
    c.insert(c.end(), args.begin(), args.end());
    commands.push_back(c);
    return inner_.runOutput(program, args, input);
  }
  sys::ExitCode runShell(const std::string& commandLine) override {
    Command c{"sh", "-c", commandLine};
    commands.push_back(c);
    if (override) {
      if (auto code = override(c)) {
        return *code;
      }
    }
    return inner_.runShell(commandLine);
  }
  sys::ExitCode runInherited(const std::string& program,
                             const std::vector<std::string>& args) override {
    Command c{program};
    c.insert(c.end(), args.begin(), args.end());
    commands.push_back(c);
    if (override) {
      if (auto code = override(c)) {
        return *code;
      }
    }
    return inner_.runInherited(program, args);
  }

 private:
  sys::ProcessRunner& inner_;
};

// Puts a folder first on PATH for the lifetime of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir) {
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

// tests/support/dns_stub.py running on a loopback address; killed and reaped on destruction.
class DnsStub {
 public:
  DnsStub(const std::string& mode, const std::string& logPath,
          const std::string& address = "127.0.0.1", int port = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string script = std::string(AGENT_SOURCE_DIR) + "/tests/support/dns_stub.py";
    std::vector<std::string> args{
        "/usr/bin/python3",   script,  "--mode", mode, "--address", address, "--port",
        std::to_string(port), "--log", logPath};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start the DNS stub");
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    ::close(fds[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the DNS stub did not report its port");
    }
    port_ = std::stoi(line);
  }
  ~DnsStub() { stop(); }
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace agent::device::testing
