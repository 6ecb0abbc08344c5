#pragma once
// The process runner of the tests and fuzz targets: records every call and answers it from, in
// this order, `respond` (when it returns an answer), the queue of canned answers, the inner runner
// (when one was given), or else success with no output.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/process.hpp"

namespace agent::testing {

// One command as the runner saw it: the program (or "sh", "-c") followed by its arguments.
using Command = std::vector<std::string>;

struct RecordedRun {
  std::string runner;  // "status", "output", "shell" or "inherited"
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

class FakeRunner : public sys::ProcessRunner {
 public:
  FakeRunner() = default;
  // Hands every command that `respond` and the queue do not answer to `inner`.
  explicit FakeRunner(sys::ProcessRunner& inner) : inner_(&inner) {}

  // Queues the next answer: exit code and standard output.
  void answer(sys::ExitCode code, std::string out = {}) {
    std::lock_guard lock(mutex_);
    answers_.push_back({code, std::move(out), {}});
  }

  // Answers the commands it returns a value for.
  std::function<std::optional<sys::StatusResult>(const Command&)> respond;
  // Every call, in order (not to be read while calls are still being made).
  std::vector<RecordedRun> runs;
  std::vector<Command> commands;

  sys::StatusResult runStatus(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input) override {
    if (auto r = next("status", program, args, input)) {
      return *r;
    }
    return inner_ != nullptr ? inner_->runStatus(program, args, input) : sys::StatusResult{};
  }
  std::string runOutput(const std::string& program, const std::vector<std::string>& args,
                        std::string_view input) override {
    if (auto r = next("output", program, args, input)) {
      if (r->exitCode != 0) {
        throw sys::CommandFailure(program, args, r->exitCode);
      }
      return r->out;
    }
    return inner_ != nullptr ? inner_->runOutput(program, args, input) : std::string();
  }
  sys::ExitCode runShell(const std::string& commandLine) override {
    if (auto r = next("shell", "sh", {"-c", commandLine}, {})) {
      return r->exitCode;
    }
    return inner_ != nullptr ? inner_->runShell(commandLine) : 0;
  }
  sys::ExitCode runInherited(const std::string& program,
                             const std::vector<std::string>& args) override {
    if (auto r = next("inherited", program, args, {})) {
      return r->exitCode;
    }
    return inner_ != nullptr ? inner_->runInherited(program, args) : 0;
  }

 private:
  std::optional<sys::StatusResult> next(std::string_view runner, const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::string_view input) {
    Command c{program};
    c.insert(c.end(), args.begin(), args.end());
    {
      std::lock_guard lock(mutex_);
      runs.push_back({std::string(runner), program, args, std::string(input)});
      commands.push_back(c);
    }
    if (respond) {
      if (auto r = respond(c)) {
        return r;
      }
    }
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      sys::StatusResult r = std::move(answers_.front());
      answers_.pop_front();
      return r;
    }
    if (inner_ == nullptr) {
      return sys::StatusResult{};
    }
    return std::nullopt;
  }

  sys::ProcessRunner* inner_ = nullptr;
  std::mutex mutex_;
  std::deque<sys::StatusResult> answers_;
};

}  // namespace agent::testing
