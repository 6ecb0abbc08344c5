#include "sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/show.hpp"
#include "support/std_streams.hpp"
#include "support/temp_dir.hpp"

namespace agent::sys {
namespace {

using Args = std::vector<std::string>;

TEST(StatusRunner, PassesEachArgumentWhole) {
  PosixProcessRunner runner;
  // printf repeats its format for each remaining argument, so every pair of brackets shows one
  // argument as the child received it, the empty one as "[]".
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
  // $$ is the shell's own process id, so the last two scripts die by signal: SIGTERM is 15 and
  // comes back as -15, which keeps it apart from ordinary codes up to 255.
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
  // The shell fills stderr before cat reads any input, so the runner has to drain stderr while
  // most of the input is still unwritten.
  auto r = runner.runStatus("sh", {"-c", "head -c 2000000 /dev/zero | tr '\\0' e >&2; cat"}, input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(2000000, 'e'));
}

TEST(StatusRunner, ChildThatIgnoresItsInputDoesNotFailTheRun) {
  PosixProcessRunner runner;
  // The child closes its stdin first, so writing 4 MiB, more than a pipe holds by default, meets a
  // broken pipe. That must not count as a failure of the run.
  auto r = runner.runStatus("sh", {"-c", "exec 0<&-; echo hi"}, std::string(4 * 1024 * 1024, 'x'));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(StatusRunner, EmptyInputClosesStdinAtOnce) {
  PosixProcessRunner runner;
  // cat ends only at end of input, so a stdin left open would hang here.
  auto r = runner.runStatus("cat", {}, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(StatusRunner, ChildGetsDefaultSigpipe) {
  // The agent ignores SIGPIPE; a child must not inherit that, or pipelines in tools misbehave.
  PosixProcessRunner runner;
  auto r = runner.runStatus("sh", {"-c", "yes | head -c 1 >/dev/null"}, "");
  EXPECT_EQ(r.exitCode, 0);
  // The pipeline's status is that of head, so the exit code alone cannot reveal a yes that ignored
  // SIGPIPE; its write error on stderr would.
  EXPECT_EQ(r.err, "");
}

TEST(StatusRunner, InvalidUtf8OutputBecomesReplacementCharacters) {
  PosixProcessRunner runner;
  // printf turns the octal escapes into the bytes 0xFF and 0xC0, which never occur in valid UTF-8;
  // each becomes one U+FFFD, encoded as EF BF BD.
  auto r = runner.runStatus("printf", {"a\\377b\\300"}, "");
  // The literal is split because a 'b' straight after \xBD would be read as another hex digit.
  EXPECT_EQ(r.out,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(StatusRunner, MissingProgramIsAStartError) {
  PosixProcessRunner runner;
  EXPECT_THROW(runner.runStatus("no-such-program-here", {}, ""), ProcessStartError);
  EXPECT_THROW(runner.runOutput("/nonexistent/tool", {}, ""), ProcessStartError);
  EXPECT_THROW(runner.runInherited("no-such-program-here", {}), ProcessStartError);
}

TEST(StatusRunner, DescriptorsOfTheAgentDoNotReachTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // A descriptor made by dup2 never has close-on-exec set, and 57 is easy to find in the listing.
  int high = ::dup2(fd, 57);
  ASSERT_EQ(high, 57);
  PosixProcessRunner runner;
  auto r = runner.runStatus("sh", {"-c", "ls /proc/self/fd"}, "");
  ::close(fd);
  ::close(high);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("57"), std::string::npos) << r.out;
}

TEST(Runners, DescriptorsOfTheAgentDoNotReachShellOrInheritedChildren) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  PosixProcessRunner runner;
  // These runners return no output, so the script answers through its exit code: 0 when descriptor
  // 57 is absent.
  const ExitCode shell = runner.runShell("test ! -e /proc/self/fd/57");
  const ExitCode inherited = runner.runInherited("sh", {"-c", "test ! -e /proc/self/fd/57"});
  ::close(fd);
  ::close(57);
  EXPECT_EQ(shell, 0);
  EXPECT_EQ(inherited, 0);
}

TEST(StatusRunner, ConcurrentRunsKeepTheirOwnStreams) {
  // One run's pipe ends must not leak into a child of another run, or that run never sees EOF.
  PosixProcessRunner runner;
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The sleep makes the eight children overlap. Each thread writes only its own element of a
      // vector sized beforehand, so no lock is needed.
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

// A tool that exits while a process it started still holds its pipes: the run ends with the tool,
// within the read grace, with everything the tool wrote. The tool is reaped; what it left behind is
// not signalled (one that keeps writing meets the closed pipe). Each script names the tool's own
// pid and that of the process it leaves on standard error.
TEST(StatusRunner, EndsWhenTheToolExitsThoughWhatItLeftHoldsItsPipes) {
  struct Case {
    std::string what;
    std::string script;
    std::string input;
    bool leftRuns;  // still running after the run
  };
  const std::vector<Case> cases{
      {"holds standard output and error", "echo out; sleep 15 & echo $$ $! >&2", "", true},
      {"holds unread input", "head -c 1 >/dev/null; sleep 15 <&0 & echo $$ $! >&2; echo out",
       std::string(4 << 20, 'i'), true},
      {"keeps writing", "echo out; (while :; do echo more; done) & echo $$ $! >&2", "", false},
  };
  PosixProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    StatusResult r = runner.runStatus("sh", {"-c", c.script}, c.input);
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              kExitedToolReadGrace + std::chrono::seconds(1));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("out\n", 0), 0u) << r.out.substr(0, 40);
    pid_t tool = 0;
    pid_t left = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "%d %d", &tool, &left), 2) << r.err;
    EXPECT_EQ(::waitpid(tool, nullptr, WNOHANG), -1);  // reaped: no longer a child of ours
    EXPECT_EQ(errno, ECHILD);
    if (c.leftRuns) {
      EXPECT_EQ(::kill(left, 0), 0) << "the process the tool left was ended";
    }
    ::kill(left, SIGKILL);
  }
  // The output runner ends the same way.
  const auto started = std::chrono::steady_clock::now();
  std::string out = runner.runOutput("sh", {"-c", "sleep 15 & echo $!"}, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            kExitedToolReadGrace + std::chrono::seconds(1));
  const pid_t left = std::atoi(out.c_str());
  ASSERT_GT(left, 0) << out;
  EXPECT_EQ(out, std::to_string(left) + "\n");
  ::kill(left, SIGKILL);
}

TEST(OutputRunner, ReturnsOutputAndLetsStderrThrough) {
  PosixProcessRunner runner;
  EXPECT_EQ(runner.runOutput("sh", {"-c", "cat; echo to-stderr >&2"}, "in\n"), "in\n");
}

// Past the capture limit the child is drained to its end, never killed nor left blocked: its own
// exit status still comes back, and only the first kMaxCapturedOutput bytes of each stream stay.
TEST(StatusRunner, KeepsAtMostTheCaptureLimitOfEachStream) {
  PosixProcessRunner runner;
  struct Case {
    std::size_t outBytes;
    std::size_t errBytes;
    bool outTooLarge;
  };
  const std::size_t cap = kMaxCapturedOutput;
  // The limit itself is still allowed and one byte more sets outTooLarge. In the last case both
  // streams overflow by far more than a pipe can hold.
  for (const Case& c :
       {Case{cap, 10, false}, Case{cap + 1, 0, true}, Case{16 * cap, 3 * cap, true}}) {
    // The exit comes after both writes, so a 3 proves that the child got through all its output.
    const std::string script = "head -c " + std::to_string(c.outBytes) +
                               " /dev/zero | tr '\\0' o; head -c " + std::to_string(c.errBytes) +
                               " /dev/zero | tr '\\0' e >&2; exit 3";
    auto r = runner.runStatus("sh", {"-c", script}, "");
    EXPECT_EQ(r.exitCode, 3) << script;
    EXPECT_EQ(r.outTooLarge, c.outTooLarge) << script;
    EXPECT_EQ(r.out, std::string(std::min(c.outBytes, cap), 'o'));
    EXPECT_EQ(r.err, std::string(std::min(c.errBytes, cap), 'e'));
  }
}

TEST(OutputRunner, OutputPastTheCaptureLimitFailsTheRunWithAShortExcerpt) {
  PosixProcessRunner runner;
  const std::string atLimit = "head -c " + std::to_string(kMaxCapturedOutput) + " /dev/zero";
  EXPECT_EQ(runner.runOutput("sh", {"-c", atLimit}, "").size(), kMaxCapturedOutput);
  const std::string total = std::to_string(20 * kMaxCapturedOutput);
  try {
    runner.runOutput("sh", {"-c", "head -c " + total + " /dev/zero | tr '\\0' x"}, "");
    FAIL() << "no OutputTooLarge";
  } catch (const OutputTooLarge& e) {
    // The total counts the discarded bytes too: 20 times the limit, although the excerpt quotes
    // only the first kQuotedExcerptBytes.
    EXPECT_EQ(e.excerpt(),
              std::string(domain::kQuotedExcerptBytes, 'x') + "... (" + total + " bytes in all)");
  }
  // A failed run is a CommandFailure whatever its size.
  EXPECT_THROW(runner.runOutput("sh", {"-c", "head -c " + total + " /dev/zero; exit 1"}, ""),
               CommandFailure);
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
  // Here sh itself starts and reports the unknown command as 127, unlike a missing program given
  // to the other runners, which throws ProcessStartError.
  EXPECT_EQ(runner.runShell("no-such-command-here 2>/dev/null"), 127);
}

TEST(InheritedRunner, TheChildReadsAndWritesTheAgentsOwnStreams) {
  agent::testing::TempDir dir;
  PosixProcessRunner runner;
  agent::testing::RedirectedStdStreams streams(dir.path().string(), "typed\n");
  // The "sh" after the script becomes $0, so "$@" starts at "a b". The script's cat reads the
  // redirected stdin up to its end.
  const ExitCode code = runner.runInherited(
      "sh",
      {"-c", "cat; printf '[%s]' \"$@\"; echo to-err >&2; exit 3", "sh", "a b", "$HOME;|", ""});
  streams.restore();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(streams.out(), "typed\n[a b][$HOME;|][]");
  EXPECT_EQ(streams.err(), "to-err\n");
}

TEST(InheritedRunner, TheChildStartsWithDefaultInterruptAndQuit) {
  PosixProcessRunner runner;
  // A child that inherited an ignored SIGINT would survive its own kill and return 0.
  EXPECT_EQ(runner.runInherited("sh", {"-c", "kill -INT $$; exit 0"}), -SIGINT);
  // SIGQUIT dumps core by default, so the script sets the core size limit to 0 first.
  EXPECT_EQ(runner.runInherited("sh", {"-c", "ulimit -c 0; kill -QUIT $$; exit 0"}), -SIGQUIT);
}

std::atomic<int> interrupts{0};
std::atomic<int> quits{0};
// A handler gets no context argument, hence the counters at namespace scope; they are atomic
// because a signal may be delivered on any thread.
extern "C" void countSignal(int signo) { (signo == SIGINT ? interrupts : quits)++; }

// A shell child and an inherited child overlap: the first ends while the second still runs, and
// each signals the agent just before it ends. Both signals must be ignored, and the agent's own
// handlers must be back once neither child runs any more.
TEST(InheritedRunner, TheAgentIgnoresInterruptAndQuitWhileAnyChildRuns) {
  struct sigaction counting {};
  counting.sa_handler = countSignal;
  sigemptyset(&counting.sa_mask);
  struct sigaction oldInt {};
  struct sigaction oldQuit {};
  ASSERT_EQ(::sigaction(SIGINT, &counting, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGQUIT, &counting, &oldQuit), 0);
  interrupts = 0;
  quits = 0;

  agent::testing::TempDir dir;
  const std::string d = dir.path().string();
  // Says it has started, waits to be let go, then signals its parent, the agent.
  auto held = [](const std::string& f) {
    return "touch '" + f + ".started'; while [ ! -e '" + f +
           ".go' ]; do sleep 0.01; done; kill -INT $PPID; kill -QUIT $PPID";
  };
  auto waitFor = [](const std::string& path) {
    // Gives up after 1000 waits of 10 ms, about ten seconds, so that a child that never starts
    // fails the test rather than hanging it.
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(path);
  };
  PosixProcessRunner runner;
  ExitCode first = -1;
  ExitCode second = -1;
  std::thread a([&] { first = runner.runShell(held(d + "/a")); });
  const bool aStarted = waitFor(d + "/a.started");
  std::thread b([&] { second = runner.runInherited("sh", {"-c", held(d + "/b")}); });
  const bool bStarted = waitFor(d + "/b.started");
  // Only the first child is let go while the second still waits. If its end brought the handlers
  // back, the second child's signals would be counted.
  std::ofstream(d + "/a.go").close();
  a.join();
  std::ofstream(d + "/b.go").close();
  b.join();
  // Copied before the raises below, which add to the same counters. raise returns only after the
  // handler has run, so the later values need no waiting.
  const int ignoredInterrupts = interrupts;
  const int ignoredQuits = quits;
  ::raise(SIGINT);
  ::raise(SIGQUIT);
  const int laterInterrupts = interrupts;
  const int laterQuits = quits;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);

  // Checked only now because a failed ASSERT returns at once: earlier, it would have destroyed
  // running threads, which terminates the process, or left the counting handlers installed.
  ASSERT_TRUE(aStarted && bStarted);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(ignoredInterrupts, 0);
  EXPECT_EQ(ignoredQuits, 0);
  EXPECT_EQ(laterInterrupts, 1);
  EXPECT_EQ(laterQuits, 1);
}

}  // namespace
}  // namespace agent::sys
