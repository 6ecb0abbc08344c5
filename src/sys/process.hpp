#pragma once
// Child processes: the ways the agent runs an external tool.
//
// Every child inherits the agent's working directory, environment, user, group and (but for
// spawnGroupLeader) process group. Every descriptor above the standard three is closed in the
// child, whatever its close-on-exec flag (Asio's sockets do not set it, and a tool must never hold
// a client connection open). Every child starts with no blocked signal. No run has a time limit.
// Captured output is returned as UTF-8 text (see domain::toUtf8Text). Every child is entered in
// its runner's child table (child_table.hpp) while it runs.
//
// A captured stream keeps at most kMaxCapturedOutput bytes. Past that the child's output is still
// read to its end and dropped: the child is never blocked on a full pipe nor killed, since a tool
// cut off in the middle of an install or a configuration could leave the app half-changed.
//
// A captured run ends when the tool process exits, not when its pipes reach their end: a process
// the tool left behind (on purpose or not) may hold them for as long as it lives. Once the tool
// has exited its pipes are read for at most kExitedToolReadGrace more, then closed, and the run
// answers from what was read; the process left behind is not signalled.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sys/child_table.hpp"

namespace agent::sys {

// 0 is success; a positive number is the exit code; a child ended by signal s gives -s.
using ExitCode = int;

// The most bytes of a child's standard output (and, separately, standard error) that a run keeps.
// Real tool answers are a few kilobytes to a few hundred.
inline constexpr std::size_t kMaxCapturedOutput = std::size_t{8} << 20;

// How long a captured run still reads the pipes of a tool that has exited. What the tool wrote
// before it exited is already in them and takes microseconds to read; this bounds only the wait
// for the end of pipes that a process it left behind still holds.
inline constexpr std::chrono::milliseconds kExitedToolReadGrace{200};

struct StatusResult {
  ExitCode exitCode = 0;
  std::string out;
  std::string err;
  // Standard output went past kMaxCapturedOutput: `out` holds only its beginning, and a caller
  // that reads it must treat it as unreadable.
  bool outTooLarge = false;
  bool success() const { return exitCode == 0; }
};

// The output runner's error for a child that exited with status 0 but wrote more than
// kMaxCapturedOutput bytes to its standard output.
class OutputTooLarge : public std::runtime_error {
 public:
  // `head` is the beginning of the output; `totalBytes` how much the child wrote in all.
  OutputTooLarge(const std::string& program, std::string_view head, std::size_t totalBytes);
  // The beginning of the output as an error message may quote it (see domain::quotedExcerpt).
  const std::string& excerpt() const { return excerpt_; }

 private:
  std::string excerpt_;
};

// The program could not be started at all (not found, not executable, no resources).
class ProcessStartError : public std::system_error {
 public:
  ProcessStartError(std::string program, std::error_code ec);
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

// The output runner's error for a child that exited with a non-zero status.
class CommandFailure : public std::runtime_error {
 public:
  CommandFailure(std::string program, std::vector<std::string> args, ExitCode exitCode);
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  ExitCode exitCode() const { return exitCode_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  ExitCode exitCode_;
};

// The seam between the agent and its child processes; handlers take it by reference so that
// tests can substitute a fake. `program` is looked up on PATH unless it holds a "/"; `args` come
// after the program name, each one reaching the child as exactly one argument.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Status runner: standard input is a pipe that receives `input` and is then closed (at once
  // when `input` is empty); standard output and error are captured to their ends. A non-zero
  // exit is part of the result. Throws ProcessStartError.
  virtual StatusResult runStatus(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input) = 0;

  // Output runner: as the status runner, but standard error goes to the agent's own standard
  // error and only the output is returned. Throws CommandFailure on a non-zero exit,
  // OutputTooLarge on a successful one whose output was too large, and ProcessStartError.
  virtual std::string runOutput(const std::string& program, const std::vector<std::string>& args,
                                std::string_view input) = 0;

  // Shell runner, like system(): "/bin/sh -c commandLine" on the agent's own standard streams,
  // ignoring SIGINT and SIGQUIT while it waits. Returns the exit status (127 from the shell for a
  // command it cannot find). Throws ProcessStartError only when the shell itself cannot start.
  virtual ExitCode runShell(const std::string& commandLine) = 0;

  // Inherited runner: the program runs directly on the agent's own standard input, output and
  // error (nothing is captured). While it runs the agent ignores SIGINT and SIGQUIT, as system()
  // does, so that a Ctrl-C at a terminal reaches the child alone; the child starts with the
  // default handling of both. Returns the exit status (-2 for a child ended by SIGINT; the caller
  // decides what that means). Throws ProcessStartError.
  virtual ExitCode runInherited(const std::string& program,
                                const std::vector<std::string>& args) = 0;
};

// A child that runs beside the agent until it is waited for, stopped or released. Unless it was
// reaped or released, the destructor kills its process group and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  // A child recorded in `children`, which outlives it.
  ChildProcess(ChildTable& children, pid_t pid) : children_(&children), pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // -1 when there is none.
  pid_t pid() const { return pid_; }
  // Sends `signo` to the child's process group, also right after the child itself was reaped
  // (what it started may still run). Throws std::system_error unless it sent or the group is gone.
  void signalGroup(int signo);
  // Waits up to `timeout` for the child to end and reaps it: its exit code, or nothing while it
  // still runs (or was reaped before).
  std::optional<ExitCode> waitFor(std::chrono::milliseconds timeout);
  // Waits for the child to end and reaps it.
  ExitCode wait();
  // Leaves the child running on its own: it is no longer this process's concern and may outlive it.
  void release();

 private:
  void end() noexcept;
  ChildTable* children_ = nullptr;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The real runner on posix_spawnp. Safe for concurrent use from many threads.
class PosixProcessRunner final : public ProcessRunner {
 public:
  // Ignores SIGPIPE process-wide (once), so that writing to a child that closed its input gives
  // EPIPE instead of ending the agent.
  PosixProcessRunner();

  StatusResult runStatus(const std::string& program, const std::vector<std::string>& args,
                         std::string_view input) override;
  std::string runOutput(const std::string& program, const std::vector<std::string>& args,
                        std::string_view input) override;
  ExitCode runShell(const std::string& commandLine) override;
  ExitCode runInherited(const std::string& program, const std::vector<std::string>& args) override;

  // Starts the program on the agent's own standard streams as the leader of a new process group
  // (so that it and whatever it starts can be signalled as one) and returns at once. The child
  // starts with the default handling of every signal the agent ignores. Throws ProcessStartError.
  ChildProcess spawnGroupLeader(const std::string& program, const std::vector<std::string>& args);

  // The children this runner started and has not reaped yet.
  ChildTable& children() { return children_; }

 private:
  ChildTable children_;
};

// Ignores SIGPIPE for the whole process; idempotent.
void ignoreSigpipe();

}  // namespace agent::sys
