#pragma once
// A client command line (nghttp, curl) run on a thread of its own with its output in files, so
// that the test can wait for a line the client prints while it still runs: nghttp -v writes each
// frame as it comes, so "recv GOAWAY frame" tells that the client has seen the server's GOAWAY.
// The client is ended after 20 s at the latest.
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/eventually.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace agent::testing {

class WatchedClient {
 public:
  explicit WatchedClient(const std::string& commandLine)
      : thread_([this, command = "{ timeout 20 " + commandLine + " >" + dir_ / "out" + " 2>" +
                                 dir_ / "err" + "; }"] { status_ = runShell(command).status; }) {}
  ~WatchedClient() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  WatchedClient(const WatchedClient&) = delete;
  WatchedClient& operator=(const WatchedClient&) = delete;

  // Whether the client's standard output holds `text` within 10 s.
  bool waitFor(std::string_view text) const {
    return eventually([&] { return out().find(text) != std::string::npos; },
                      std::chrono::seconds(10));
  }
  // Waits for the client to end; its exit status (-1 when it did not exit normally).
  int join() {
    thread_.join();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string out() const { return read("out"); }
  std::string err() const { return read("err"); }

 private:
  std::string read(std::string_view name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  int status_ = -1;
  std::thread thread_;
};

}  // namespace agent::testing
