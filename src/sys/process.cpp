#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "domain/show.hpp"
#include "domain/utf8.hpp"
#include "sys/child_table.hpp"
#include "sys/fd.hpp"

extern char** environ;

namespace agent::sys {

namespace {

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string describeCommand(const std::string& program, const std::vector<std::string>& args,
                            ExitCode code) {
  std::string s = "command failed: " + program;
  for (const auto& a : args) {
    s += " '" + a + "'";
  }
  if (code < 0) {
    s += " (killed by signal " + std::to_string(-code) + ")";
  } else {
    s += " (exit code " + std::to_string(code) + ")";
  }
  return s;
}

// posix_spawn attributes and file actions with guaranteed clean-up.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
    }
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      throw std::system_error(rc, std::generic_category(), "posix_spawnattr_init");
    }
    // The child starts with no blocked signals (the agent blocks its stop signals in every
    // thread) and with the default action for the signals the agent may be ignoring at this
    // moment (SIGPIPE always, SIGINT/SIGQUIT while a shell or inherited run waits): blocked and
    // ignored signals would otherwise survive the exec.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    check(::posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask");
    check(::posix_spawnattr_setsigdefault(&attr_, &defaults), "posix_spawnattr_setsigdefault");
    setFlags();
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }

  void dup2(int fd, int target) {
    check(::posix_spawn_file_actions_adddup2(&actions_, fd, target), "adddup2");
  }
  // Every descriptor above the standard three is closed in the child, whatever its flags: a
  // socket or file opened elsewhere in the process without close-on-exec never reaches a tool.
  void closeRest() { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3), "closefrom"); }
  // The child leads a new process group (whose id is its process id).
  void newProcessGroup() {
    check(::posix_spawnattr_setpgroup(&attr_, 0), "posix_spawnattr_setpgroup");
    leadsGroup_ = true;
    setFlags();
  }

  pid_t spawn(ChildTable& children, const std::string& program,
              const std::vector<std::string>& argv, bool searchPath) {
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) {
      cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    // Entered in the child table as it starts, so that a stopping agent can end it.
    return children.start(program, describeChild(argv), leadsGroup_, [&] {
      pid_t pid = -1;
      int rc = searchPath
                   ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, cargv.data(), environ)
                   : ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, cargv.data(), environ);
      if (rc != 0) {
        throw ProcessStartError(program, std::error_code(rc, std::generic_category()));
      }
      return pid;
    });
  }

 private:
  void setFlags() {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (leadsGroup_) {
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(::posix_spawnattr_setflags(&attr_, flags), "posix_spawnattr_setflags");
  }
  // The argument vector as one short line for the agent's own messages.
  static std::string describeChild(const std::vector<std::string>& argv) {
    constexpr std::size_t kMaxDescription = 80;
    std::string d;
    for (const auto& a : argv) {
      if (!d.empty()) {
        d += ' ';
      }
      d += a;
      if (d.size() > kMaxDescription) {
        d.resize(kMaxDescription);
        d += "...";
        break;
      }
    }
    return domain::toUtf8Text(d);
  }
  bool leadsGroup_ = false;
  static void check(int rc, const char* what) {
    if (rc != 0) {
      throw std::system_error(rc, std::generic_category(), what);
    }
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ExitCode decodeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return -WTERMSIG(status);
  }
  return -1;
}

// Reaps the child even when reading its pipes fails, so that no zombie is left behind.
class ChildGuard {
 public:
  ChildGuard(ChildTable& children, pid_t pid) : children_(children), pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) {
      try {
        children_.reap(pid_);
      } catch (const std::system_error&) {
        // Nothing left to reap.
      }
    }
  }
  ExitCode wait() {
    ExitCode code = decodeWaitStatus(children_.reap(pid_));
    pid_ = -1;
    return code;
  }

 private:
  ChildTable& children_;
  pid_t pid_;
};

// Where the bytes of one output stream go: the first kMaxCapturedOutput into `text`, the rest only
// counted.
struct Sink {
  std::string* text = nullptr;
  std::size_t total = 0;

  void take(const char* data, std::size_t n) {
    if (text->size() < kMaxCapturedOutput) {
      text->append(data, std::min(n, kMaxCapturedOutput - text->size()));
    }
    total += n;
  }
};

// Tells when a child process has exited, without reaping it. A pidfd becomes readable at the
// exit, so a poll loop can wait for it beside the pipes; where the kernel gives none, the loop
// looks again every kExitCheckInterval.
class ExitWatch {
 public:
  static constexpr std::chrono::milliseconds kExitCheckInterval{50};

  explicit ExitWatch(pid_t pid) : pid_(pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      pidfd_.reset(static_cast<int>(fd));
    }
  }
  // The descriptor to poll for POLLIN, or -1 when the loop must look every kExitCheckInterval.
  int pollFd() const { return pidfd_.get(); }
  bool exited() const { return ChildTable::hasEnded(pid_); }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

// Reads the bytes that are in the pipe `from` at this moment into `sink` (closing `from` at its
// end); the reads do not wait, since the bytes are there.
void readPresent(UniqueFd& from, Sink& sink, char* buf, std::size_t size) {
  if (!from) {
    return;
  }
  int present = 0;
  if (::ioctl(from.get(), FIONREAD, &present) < 0) {
    throwErrno("ioctl(FIONREAD)");
  }
  auto left = static_cast<std::size_t>(std::max(present, 0));
  while (left > 0) {
    ssize_t r = ::read(from.get(), buf, std::min(left, size));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno("read from child");
    }
    if (r == 0) {
      from.reset();
      return;
    }
    sink.take(buf, static_cast<std::size_t>(r));
    left -= static_cast<std::size_t>(r);
  }
}

// Writes `input` to `in` while draining `out` and `err` (either may be absent), until the output
// streams are done or, once the child has exited, for at most kExitedToolReadGrace more. A child
// that stops reading its input does not fail the run: the rest of the input is dropped, as it is
// when the child exits.
void pump(UniqueFd& in, std::string_view input, UniqueFd& out, Sink& outSink, UniqueFd& err,
          Sink& errSink, const ExitWatch& exited) {
  using Clock = std::chrono::steady_clock;
  if (in && input.empty()) {
    in.reset();
  }
  if (in) {
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      throwErrno("fcntl(O_NONBLOCK)");
    }
  }
  std::optional<Clock::time_point> graceEnd;  // set once the child has exited
  char buf[65536];
  while (in || out || err) {
    pollfd fds[4];
    UniqueFd* owners[3];
    Sink* sinks[3];
    nfds_t n = 0;
    if (in) {
      fds[n] = {in.get(), POLLOUT, 0};
      owners[n] = &in;
      sinks[n] = nullptr;
      ++n;
    }
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n] = &outSink;
      ++n;
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n] = &errSink;
      ++n;
    }
    const nfds_t streams = n;
    int timeoutMs = -1;
    if (graceEnd) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*graceEnd - Clock::now());
      if (left.count() <= 0) {
        break;  // what a process left behind still holds is not waited for
      }
      timeoutMs = static_cast<int>(left.count());
    } else if (exited.pollFd() >= 0) {
      fds[n++] = {exited.pollFd(), POLLIN, 0};
    } else {
      timeoutMs = static_cast<int>(ExitWatch::kExitCheckInterval.count());
    }
    if (::poll(fds, n, timeoutMs) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno("poll");
    }
    if (!graceEnd && (n > streams ? fds[streams].revents != 0 : exited.exited())) {
      in.reset();  // nobody is left to read it but what the child left behind
      // Everything the child wrote is in the pipes now: it is taken whatever the grace, so that a
      // run that is slow to be scheduled loses none of it.
      readPresent(out, outSink, buf, sizeof buf);
      readPresent(err, errSink, buf, sizeof buf);
      graceEnd = Clock::now() + kExitedToolReadGrace;
      continue;
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (fds[i].revents == 0 || !*owners[i]) {
        continue;
      }
      if (sinks[i] == nullptr) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          owners[i]->reset();
          continue;
        }
        ssize_t w = ::write(fds[i].fd, input.data(), input.size());
        if (w < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            continue;
          }
          if (errno == EPIPE) {
            owners[i]->reset();
            continue;
          }
          throwErrno("write to child");
        }
        input.remove_prefix(static_cast<std::size_t>(w));
        if (input.empty()) {
          owners[i]->reset();
        }
      } else {
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            continue;
          }
          throwErrno("read from child");
        }
        if (r == 0) {
          owners[i]->reset();
        } else {
          sinks[i]->take(buf, static_cast<std::size_t>(r));
        }
      }
    }
  }
}

struct Captured {
  ExitCode exitCode = 0;
  std::string out;
  std::string err;
  std::size_t outTotal = 0;  // bytes the child wrote to its standard output
  bool outTooLarge() const { return outTotal > kMaxCapturedOutput; }
};

// Bytes from a child as text; valid UTF-8 (the usual case) is kept without a copy.
void makeText(std::string& bytes) {
  if (!domain::isValidUtf8(bytes)) {
    bytes = domain::toUtf8Text(bytes);
  }
}

Captured runCaptured(ChildTable& children, const std::string& program,
                     const std::vector<std::string>& args, std::string_view input,
                     bool captureErr) {
  Pipe inPipe = makePipe();
  Pipe outPipe = makePipe();
  std::optional<Pipe> errPipe;
  if (captureErr) {
    errPipe = makePipe();
  }
  SpawnSetup setup;
  setup.dup2(inPipe.read.get(), STDIN_FILENO);
  setup.dup2(outPipe.write.get(), STDOUT_FILENO);
  if (errPipe) {
    setup.dup2(errPipe->write.get(), STDERR_FILENO);
  }
  setup.closeRest();
  const pid_t pid = setup.spawn(children, program, argvOf(program, args), true);
  ChildGuard child(children, pid);
  const ExitWatch exited(pid);
  // Our copies of the child's ends must go, or the reads below would never see end-of-file.
  inPipe.read.reset();
  outPipe.write.reset();
  UniqueFd noErr;
  UniqueFd& errRead = errPipe ? errPipe->read : noErr;
  if (errPipe) {
    errPipe->write.reset();
  }
  Captured c;
  {
    // Any failure here closes every pipe end before the guard reaps the child, so it cannot
    // block on a full pipe while we wait.
    UniqueFd in = std::move(inPipe.write);
    UniqueFd out = std::move(outPipe.read);
    UniqueFd err = std::move(errRead);
    Sink outSink{&c.out};
    Sink errSink{&c.err};
    pump(in, input, out, outSink, err, errSink, exited);
    c.outTotal = outSink.total;
  }
  c.exitCode = child.wait();
  makeText(c.out);
  makeText(c.err);
  return c;
}

// system()'s handling of SIGINT and SIGQUIT, shared by concurrent shell and inherited runs: the
// first run to start ignores them, the last one to end restores what was there before.
class InterruptShield {
 public:
  InterruptShield() {
    std::lock_guard lock(mutex_);
    if (users_++ == 0) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGINT, &ign, &savedInt_);
      ::sigaction(SIGQUIT, &ign, &savedQuit_);
    }
  }
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;
  ~InterruptShield() {
    std::lock_guard lock(mutex_);
    if (--users_ == 0) {
      ::sigaction(SIGINT, &savedInt_, nullptr);
      ::sigaction(SIGQUIT, &savedQuit_, nullptr);
    }
  }

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction savedInt_ {};
  static inline struct sigaction savedQuit_ {};
};

}  // namespace

ProcessStartError::ProcessStartError(std::string program, std::error_code ec)
    : std::system_error(ec, "cannot start " + program), program_(std::move(program)) {}

CommandFailure::CommandFailure(std::string program, std::vector<std::string> args,
                               ExitCode exitCode)
    : std::runtime_error(describeCommand(program, args, exitCode)),
      program_(std::move(program)),
      args_(std::move(args)),
      exitCode_(exitCode) {}

OutputTooLarge::OutputTooLarge(const std::string& program, std::string_view head,
                               std::size_t totalBytes)
    : std::runtime_error(program + " wrote " + std::to_string(totalBytes) +
                         " bytes of output, more than " + std::to_string(kMaxCapturedOutput)),
      excerpt_(domain::quotedExcerpt(head, totalBytes)) {}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

PosixProcessRunner::PosixProcessRunner() { ignoreSigpipe(); }

StatusResult PosixProcessRunner::runStatus(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::string_view input) {
  Captured c = runCaptured(children_, program, args, input, true);
  return StatusResult{c.exitCode, std::move(c.out), std::move(c.err), c.outTooLarge()};
}

std::string PosixProcessRunner::runOutput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input) {
  Captured c = runCaptured(children_, program, args, input, false);
  if (c.exitCode != 0) {
    throw CommandFailure(program, args, c.exitCode);
  }
  if (c.outTooLarge()) {
    throw OutputTooLarge(program, c.out, c.outTotal);
  }
  return std::move(c.out);
}

ExitCode PosixProcessRunner::runShell(const std::string& commandLine) {
  InterruptShield shield;
  SpawnSetup setup;
  setup.closeRest();
  ChildGuard child(children_, setup.spawn(children_, "/bin/sh", {"sh", "-c", commandLine}, false));
  return child.wait();
}

ExitCode PosixProcessRunner::runInherited(const std::string& program,
                                          const std::vector<std::string>& args) {
  InterruptShield shield;
  SpawnSetup setup;
  setup.closeRest();
  ChildGuard child(children_, setup.spawn(children_, program, argvOf(program, args), true));
  return child.wait();
}

ChildProcess PosixProcessRunner::spawnGroupLeader(const std::string& program,
                                                  const std::vector<std::string>& args) {
  SpawnSetup setup;
  setup.closeRest();
  setup.newProcessGroup();
  return ChildProcess(children_, setup.spawn(children_, program, argvOf(program, args), true));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : children_(other.children_), pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    children_ = other.children_;
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() noexcept {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    try {
      children_->reap(pid_);
    } catch (const std::system_error&) {
      // Nothing left to reap.
    }
  }
  pid_ = -1;
}

void ChildProcess::signalGroup(int signo) {
  if (pid_ <= 0) {
    return;
  }
  if (::kill(-pid_, signo) != 0 && errno != ESRCH) {
    throwErrno("kill");
  }
}

std::optional<ExitCode> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  // Polling with a deadline: a wait with a time limit then needs no signal handling.
  constexpr std::chrono::milliseconds kPollInterval{20};
  if (pid_ <= 0 || reaped_) {
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = children_->tryReap(pid_)) {
      reaped_ = true;
      return decodeWaitStatus(*status);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

ExitCode ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) {
    throw std::logic_error("ChildProcess::wait: no child to wait for");
  }
  ExitCode code = decodeWaitStatus(children_->reap(pid_));
  reaped_ = true;
  return code;
}

void ChildProcess::release() {
  if (pid_ > 0 && !reaped_) {
    children_->forget(pid_);
  }
  pid_ = -1;
}

}  // namespace agent::sys
