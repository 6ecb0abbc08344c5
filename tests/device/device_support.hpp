#pragma once
// Helpers of the device tests: a temporary folder, a recording logger, a process runner that
// records what it is asked to run, and a DNS stub process on loopback.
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

#include "support/port_child.hpp"
#include "support/temp_dir.hpp"
#include "sys/logger.hpp"
#include "sys/process.hpp"

namespace agent::device::testing {

using agent::testing::TempDir;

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
          const std::string& address = "127.0.0.1", int port = 0)
      : child_({"/usr/bin/python3", std::string(AGENT_SOURCE_DIR) + "/tests/support/dns_stub.py",
                "--mode", mode, "--address", address, "--port", std::to_string(port), "--log",
                logPath},
               "the DNS stub") {}

  int port() const { return child_.port(); }

 private:
  agent::testing::PortReportingChild child_;
};

}  // namespace agent::device::testing
