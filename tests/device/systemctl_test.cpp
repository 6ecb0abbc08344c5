/*
 * Checks how a service action becomes a systemctl run, mostly by starting real child processes
 * instead of mocks. A program placed first on PATH plays systemctl: either a prebuilt one that
 * logs its arguments as JSON lines, or a shell script written on the spot. The tests then look at
 * the arguments received, the exit code handed back, the standard streams used and the exceptions
 * thrown. PATH and the environment variables are process-wide state, so the helper objects must
 * outlive the calls that depend on them.
 */
#include "device/systemctl.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "device/device_support.hpp"
#include "support/std_streams.hpp"

namespace agent::device {
namespace {

using testing::Command;
using testing::PathPrefix;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(ServiceAction, WordsAndNames) {
  EXPECT_EQ(serviceActionWord(ServiceAction::StartService), "start");
  EXPECT_EQ(serviceActionWord(ServiceAction::StopService), "stop");
  EXPECT_EQ(serviceActionWord(ServiceAction::RestartService), "restart");
  EXPECT_EQ(showServiceAction(ServiceAction::RestartService), "RestartService");
}

// Runs the stand-in systemctl (first on PATH) through the real runner.
class SystemCtlStandin : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so log already holds its path here. The exit
  // variable is cleared so that a value inherited from outside cannot change the results.
  SystemCtlStandin() {
    ::setenv("SYSTEMCTL_STANDIN_LOG", log.c_str(), 1);
    ::unsetenv("SYSTEMCTL_STANDIN_EXIT");
  }
  ~SystemCtlStandin() override {
    ::unsetenv("SYSTEMCTL_STANDIN_LOG");
    ::unsetenv("SYSTEMCTL_STANDIN_EXIT");
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
      // Each line of the log is one call, held as a JSON array of its arguments.
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  TempDir dir;
  // Built from dir, so it must stay declared after it.
  std::string log = dir / "systemctl.log";
  PathPrefix path{std::string(AGENT_BINARY_DIR) + "/standins"};
  sys::PosixProcessRunner runner;
};

TEST_F(SystemCtlStandin, PassesTheWordAndTheUnitAsTwoUnchangedArguments) {
  EXPECT_EQ(systemCtl(runner, ServiceAction::StartService, "avahi-daemon"), 0);
  // The blanks, the semicolon and $HOME must arrive as one literal argument, which would fail if a
  // shell parsed the command.
  EXPECT_EQ(systemCtl(runner, ServiceAction::StopService, "a b; rm -rf $HOME"), 0);
  EXPECT_EQ(systemCtl(runner, ServiceAction::RestartService, "avahi-daemon"), 0);
  const auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], nlohmann::json::array({"start", "avahi-daemon"}));
  EXPECT_EQ(c[1], nlohmann::json::array({"stop", "a b; rm -rf $HOME"}));
  EXPECT_EQ(c[2], nlohmann::json::array({"restart", "avahi-daemon"}));
}

TEST_F(SystemCtlStandin, AFailureStatusIsReturnedNotThrown) {
  ::setenv("SYSTEMCTL_STANDIN_EXIT", "5", 1);
  EXPECT_EQ(systemCtl(runner, ServiceAction::RestartService, "no-such-unit"), 5);
}

TEST(SystemCtl, AMissingProgramThrows) {
  TempDir empty;
  const char* old = std::getenv("PATH");
  // Copied into a string because the later setenv can invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  sys::PosixProcessRunner runner;
  EXPECT_THROW(systemCtl(runner, ServiceAction::RestartService, "avahi-daemon"),
               sys::ProcessStartError);
  ::setenv("PATH", saved.c_str(), 1);
}

// A shell script named systemctl, first on PATH for the lifetime of the object.
class ScriptedSystemCtl {
 public:
  explicit ScriptedSystemCtl(const std::string& body) {
    writeFile(dir / "systemctl", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir / "systemctl", std::filesystem::perms::owner_all);
  }
  TempDir dir;

 private:
  // Reads dir, so dir must be declared first.
  PathPrefix path_{dir.path().string()};
};

TEST(SystemCtl, RunsOnTheAgentsOwnStandardStreams) {
  ScriptedSystemCtl systemctl("read line; echo \"$1 $2 read $line\"; echo to-err >&2; exit 4");
  sys::PosixProcessRunner runner;
  agent::testing::RedirectedStdStreams streams(systemctl.dir.path().string(), "typed\n");
  const auto code = systemCtl(runner, ServiceAction::RestartService, "avahi-daemon");
  // Restored before the checks, so that a failure message goes to the real streams and not into
  // the captured ones.
  streams.restore();
  EXPECT_EQ(code, 4);
  EXPECT_EQ(streams.out(), "restart avahi-daemon read typed\n");
  EXPECT_EQ(streams.err(), "to-err\n");
}

TEST(SystemCtl, AChildEndedBySigintInterruptsTheCaller) {
  sys::PosixProcessRunner real;
  testing::RecordingRunner runner(real);
  runner.respond = [](const Command&) {
    return std::optional<sys::StatusResult>(sys::StatusResult{-SIGINT, {}, {}});
  };
  EXPECT_THROW(systemCtl(runner, ServiceAction::RestartService, "avahi-daemon"), Interrupted);

  // The real thing: a child that gets SIGINT (its handling is the default) ends by it.
  ScriptedSystemCtl interrupted("kill -INT $$; exit 0");
  // $$ is the script's own shell, so exit 0 would be reached only if the signal had not ended it.
  EXPECT_THROW(systemCtl(real, ServiceAction::RestartService, "avahi-daemon"), Interrupted);
  // This script's folder is put on PATH later, so it is found before the previous one. Another
  // signal is no interrupt: its negated number comes back as the code. The ulimit keeps SIGQUIT
  // from leaving a core file.
  ScriptedSystemCtl quit("ulimit -c 0; kill -QUIT $$; exit 0");
  EXPECT_EQ(systemCtl(real, ServiceAction::RestartService, "avahi-daemon"), -SIGQUIT);
}

}  // namespace
}  // namespace agent::device
