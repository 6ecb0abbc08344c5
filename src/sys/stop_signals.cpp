#include "sys/stop_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace agent::sys {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  }
  // A shell starts a background command with SIGINT ignored, and an ignored signal never reaches
  // the watcher: the agent is stopped by SIGINT however it was started. Blocked first, so no
  // SIGINT meanwhile takes its default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal) {
  sigset_t set = stopSignals();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals_) {
    throw std::system_error(errno, std::generic_category(), "signalfd");
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this, onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal(static_cast<int>(info.ssi_signo));
        return;
      }
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // The thread still ends with the process.
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void endProcess(int status) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace agent::sys
