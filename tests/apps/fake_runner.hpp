/*
 * Replaces real processes in tests: a call is appended to `runs` and takes the next result from
 * one queue shared by the four kinds of run, so answers must be queued in call order. runOutput
 * turns a nonzero exit code into CommandFailure; the others return it.
 */
#pragma once
// A ProcessRunner that records each call and answers from a queue of canned results.
#include <deque>
#include <string>
#include <vector>

#include "sys/process.hpp"

namespace agent::apps::testing {

struct RecordedRun {
  std::string runner;  // "status", "output", "shell" or "inherited"
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

class FakeRunner : public sys::ProcessRunner {
 public:
  // Queues the next answer: exit code and standard output.
  void answer(sys::ExitCode code, std::string out = {}) { answers_.push_back({code, out, {}}); }

  sys::StatusResult runStatus(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input) override {
    // The input is copied because the view may not outlive the call.
    runs.push_back({"status", program, args, std::string(input)});
    return next();
  }
  std::string runOutput(const std::string& program, const std::vector<std::string>& args,
                        std::string_view input) override {
    runs.push_back({"output", program, args, std::string(input)});
    // The run is already recorded and its answer taken when the throw comes, so a failed run still
    // counts in `runs`.
    sys::StatusResult r = next();
    if (r.exitCode != 0) {
      throw sys::CommandFailure(program, args, r.exitCode);
    }
    return r.out;
  }
  sys::ExitCode runShell(const std::string& commandLine) override {
    // The command line stays one argument, however many words it has.
    runs.push_back({"shell", "/bin/sh", {"-c", commandLine}, {}});
    return next().exitCode;
  }
  sys::ExitCode runInherited(const std::string& program,
                             const std::vector<std::string>& args) override {
    runs.push_back({"inherited", program, args, {}});
    return next().exitCode;
  }

  std::vector<RecordedRun> runs;

 private:
  sys::StatusResult next() {
    // Calls without a queued answer get a default result, so tests need to queue only what
    // matters.
    if (answers_.empty()) {
      return {};
    }
    sys::StatusResult r = answers_.front();
    answers_.pop_front();
    return r;
  }
  std::deque<sys::StatusResult> answers_;
};

}  // namespace agent::apps::testing
