#pragma once
// Helpers of the device tests: files, the search path, and a DNS stub process on loopback.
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

#include "support/fake_runner.hpp"
#include "support/port_child.hpp"
#include "support/recording_logger.hpp"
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

using agent::testing::Command;
using agent::testing::RecordingLogger;
// Records every command, then hands it to the inner runner (the real one) unless `respond`
// answers it.
using RecordingRunner = agent::testing::FakeRunner;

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
