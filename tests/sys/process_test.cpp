#include "sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace agent::sys {
namespace {

using Args = std::vector<std::string>;

TEST(StatusRunner, PassesEachArgumentWhole) {
  PosixProcessRunner runner;
  auto r = runner.runStatus("printf", {"[%s]", "a b", "'q\"", "$HOME;|", "ünï", ""}, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "[a b]['q\"][$HOME;|][ünï][]");
  EXPECT_EQ(r.err, "");
}

TEST(StatusRunner, ReportsExitCodesAndSignals) {
  PosixProcessRunner runner;
  struct Case {
    std::string script;
    ExitCode expected;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                        Case{"kill -TERM $$", -15}, Case{"kill -KILL $$", -9}}) {
    auto r = runner.runStatus("sh", {"-c", c.script}, "");
    EXPECT_EQ(r.exitCode, c.expected) << c.script;
  }
}

// Large input and large output on both streams at once: without concurrent pumping this
// dead-locks on full pipes.
TEST(StatusRunner, PumpsLargeStreamsConcurrently) {
  PosixProcessRunner runner;
  std::string input(3 * 1024 * 1024, 'x');
  input += "END";
  auto r = runner.runStatus("sh", {"-c", "head -c 2000000 /dev/zero | tr '\\0' e >&2; cat"}, input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(2000000, 'e'));
}

TEST(StatusRunner, ChildThatIgnoresItsInputDoesNotFailTheRun) {
  PosixProcessRunner runner;
  auto r = runner.runStatus("sh", {"-c", "exec 0<&-; echo hi"}, std::string(4 * 1024 * 1024, 'x'));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(StatusRunner, EmptyInputClosesStdinAtOnce) {
  PosixProcessRunner runner;
  auto r = runner.runStatus("cat", {}, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(StatusRunner, ChildGetsDefaultSigpipe) {
  // The agent ignores SIGPIPE; a child must not inherit that, or pipelines in tools misbehave.
  PosixProcessRunner runner;
  auto r = runner.runStatus("sh", {"-c", "yes | head -c 1 >/dev/null"}, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

TEST(StatusRunner, InvalidUtf8OutputBecomesReplacementCharacters) {
  PosixProcessRunner runner;
  auto r = runner.runStatus("printf", {"a\\377b\\300"}, "");
  EXPECT_EQ(r.out,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(StatusRunner, MissingProgramIsAStartError) {
  PosixProcessRunner runner;
  EXPECT_THROW(runner.runStatus("no-such-program-here", {}, ""), ProcessStartError);
  EXPECT_THROW(runner.runOutput("/nonexistent/tool", {}, ""), ProcessStartError);
}

TEST(StatusRunner, DescriptorsOfTheAgentDoNotReachTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  int high = ::dup2(fd, 57);
  ASSERT_EQ(high, 57);
  PosixProcessRunner runner;
  auto r = runner.runStatus("sh", {"-c", "ls /proc/self/fd"}, "");
  ::close(fd);
  ::close(high);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("57"), std::string::npos) << r.out;
}

TEST(StatusRunner, ConcurrentRunsKeepTheirOwnStreams) {
  // One run's pipe ends must not leak into a child of another run, or that run never sees EOF.
  PosixProcessRunner runner;
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string in = "run" + std::to_string(i);
      outs[i] = runner.runStatus("sh", {"-c", "cat; sleep 0.2"}, in).out;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(outs[i], "run" + std::to_string(i));
  }
}

TEST(OutputRunner, ReturnsOutputAndLetsStderrThrough) {
  PosixProcessRunner runner;
  EXPECT_EQ(runner.runOutput("sh", {"-c", "cat; echo to-stderr >&2"}, "in\n"), "in\n");
}

TEST(OutputRunner, NonZeroExitIsACommandFailure) {
  PosixProcessRunner runner;
  try {
    runner.runOutput("sh", {"-c", "echo out; exit 4"}, "");
    FAIL() << "no CommandFailure";
  } catch (const CommandFailure& e) {
    EXPECT_EQ(e.program(), "sh");
    EXPECT_EQ(e.args(), (Args{"-c", "echo out; exit 4"}));
    EXPECT_EQ(e.exitCode(), 4);
    EXPECT_NE(std::string(e.what()).find("4"), std::string::npos);
  }
  try {
    runner.runOutput("sh", {"-c", "kill -INT $$"}, "");
    FAIL() << "no CommandFailure";
  } catch (const CommandFailure& e) {
    EXPECT_EQ(e.exitCode(), -2);
  }
}

TEST(ShellRunner, RunsThroughBinShAndReturnsTheStatus) {
  PosixProcessRunner runner;
  EXPECT_EQ(runner.runShell("exit 7"), 7);
  EXPECT_EQ(runner.runShell("test \"$(echo a b | wc -w)\" = 2"), 0);
  EXPECT_EQ(runner.runShell("no-such-command-here 2>/dev/null"), 127);
}

}  // namespace
}  // namespace agent::sys
