#pragma once
// A helper server run as a child process that reports, as the first line of its standard output,
// the port it listens on. The child is ended (SIGTERM) and reaped on stop() or destruction.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace agent::testing {

class PortReportingChild {
 public:
  // `argv[0]` is the program's path (no PATH search); `what` names it in errors.
  PortReportingChild(std::vector<std::string> argv, const std::string& what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<char*> cargv;
    for (auto& a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + what);
    }
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    ::close(fds[0]);
    try {
      port_ = std::stoi(line);
    } catch (const std::exception&) {
      stop();
      throw std::runtime_error(what + " did not report its port");
    }
  }
  ~PortReportingChild() { stop(); }
  PortReportingChild(const PortReportingChild&) = delete;
  PortReportingChild& operator=(const PortReportingChild&) = delete;

  int port() const { return port_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace agent::testing
