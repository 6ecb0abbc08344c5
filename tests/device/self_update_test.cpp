#include "device/self_update.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/device_support.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace agent::device {
namespace {

using namespace std::chrono_literals;
using agent::testing::eventually;
using testing::TempDir;

// The parser's result is used without a check, so the text must be a valid specification such as
// >=0.0.0 or =9.9.9.
domain::AppVersionSpecification spec(std::string_view text) {
  return *domain::appVersionSpecificationParser(text);
}

TEST(SelfUpdatePaths, YoungAgentCommandAndProbeUrl) {
  EXPECT_EQ(youngAgentCommand("/root/agent"), "/root/agent/agent-tmp");
  // A trailing slash is not doubled, and in the next case a bare relative folder gets ./ in front.
  EXPECT_EQ(youngAgentCommand("/root/agent/"), "/root/agent/agent-tmp");
  EXPECT_EQ(youngAgentCommand("agent"), "./agent/agent-tmp");
  EXPECT_EQ(versionProbeUrl(3000), "https://localhost:3000/version");
}

TEST(SelfUpdateDecisions, VersionAnswer) {
  struct Case {
    std::string body;
    std::optional<std::string> version;
  };
  // Other members are ignored, but the version must be a string with three parts. The answer with
  // 020 fails twice over: it is no string, and JSON allows no number with a leading zero.
  for (const Case& c : std::vector<Case>{
           {R"({"version":"0.2.0"})", "0.2.0"},
           {R"({"other":1,"version":"1.2.3"})", "1.2.3"},
           {R"("0.2.0")", std::nullopt},  // a bare string is not what /version answers
           {R"({"version":020})", std::nullopt},
           {R"({"version":"0.2"})", std::nullopt},
           {R"({})", std::nullopt},
           {"not json", std::nullopt},
           {"", std::nullopt},
       }) {
    auto r = readVersionAnswer(c.body);
    if (c.version) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(domain::renderAppVersion(*r), *c.version);
    } else {
      EXPECT_FALSE(r) << c.body;
    }
  }
}

TEST(SelfUpdateDecisions, OnlyNonEmptyElfOrScriptMayRun) {
  // The literal is split after the escape because a hex escape takes every hex digit that follows,
  // and the E of ELF is one.
  EXPECT_TRUE(
      checkExecutable("\x7f"
                      "ELF\x02\x01"));
  EXPECT_TRUE(checkExecutable("#!/bin/sh\n"));
  ASSERT_FALSE(checkExecutable(""));
  EXPECT_EQ(checkExecutable("").error(), "the downloaded file is empty");
  // The three-byte start of the ELF mark and the lone # show that the whole mark must be there,
  // and that a file shorter than the mark is refused too.
  for (std::string_view bad : {"<html>", "MZ\x90\x00",
                               "\x7f"
                               "EL",
                               "#"}) {
    EXPECT_FALSE(checkExecutable(bad)) << bad;
  }
}

// Success, or the failure `problem` names.
domain::Result<void, std::string> outcome(const std::optional<std::string>& problem) {
  if (problem) {
    return domain::failure(*problem);
  }
  return {};
}

// Records the steps of an attempt, interleaved with its lines, in one list.
struct FakeSteps : UpdateSteps, ProgressLines {
  std::vector<std::string> events;
  bool downloadThrows = false;
  // When set, the check of the downloaded file fails with this text.
  std::optional<std::string> fileProblem;
  // One result per expected ping, used from the front. A test must queue one for each attempt that
  // gets as far as the ping, because taking from an empty queue is undefined.
  std::deque<domain::Result<domain::AppVersion, std::string>> pings;
  std::optional<std::string> swapProblem;

  // Log lines go in as they are, while steps are put in square brackets, so the two can be told
  // apart in one list.
  void line(std::string_view text) override { events.push_back(std::string(text)); }
  void downloadAgent(const domain::AppVersionSpecification& s) override {
    // Recorded before the throw, so a failed download still shows up as attempted.
    events.push_back("[download " + domain::renderAppVersionSpecification(s) + "]");
    if (downloadThrows) {
      throw std::runtime_error("status 404 from the registry");
    }
  }
  // Leaves no event of its own, so the expected lists show nothing between the download and its
  // success line.
  domain::Result<void, std::string> checkDownloadedFile() override { return outcome(fileProblem); }
  void stopWebServer() override { events.push_back("[stop server]"); }
  void startWebServer() override { events.push_back("[start server]"); }
  YoungAgent spawnYoungAgent() override {
    events.push_back("[spawn]");
    // The number is arbitrary. It comes back in the abandon event, which proves that the agent
    // spawned here is the one given up.
    return YoungAgent{4242};
  }
  void waitForYoungAgent() override { events.push_back("[wait]"); }
  domain::Result<domain::AppVersion, std::string> pingYoungAgent() override {
    events.push_back("[ping]");
    // Copied out first, because pop_front destroys the element.
    auto r = pings.front();
    pings.pop_front();
    return r;
  }
  domain::Result<void, std::string> swapAgentBinary() override {
    events.push_back("[swap]");
    return outcome(swapProblem);
  }
  void abandonYoungAgent(const YoungAgent& y) override {
    events.push_back("[abandon " + std::to_string(y.pid) + "]");
  }
};

// What every attempt that reaches the ping with >=0.0.0 must log and do. The download is finished
// and checked before the server is stopped, so a bad download costs no downtime.
const std::vector<std::string> kAttemptUntilPing = {
    "Acquiring young agent binary for specification: >=0.0.0",
    "[download >=0.0.0]",
    "Succeeded",
    "Shutting down web server",
    "[stop server]",
    "Succeeded",
    "Starting up young agent...",
    "[spawn]",
    "Startup initiated. Waiting...",
    "[wait]",
    "Attempting to ping young agent.",
    "[ping]",
};

// Gives the complete expected list, so an extra step anywhere in the attempt fails the comparison.
std::vector<std::string> untilPingThen(std::vector<std::string> tail) {
  auto all = kAttemptUntilPing;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(UpdateAttempt, SuccessSwapsAndLeavesTheServerDown) {
  FakeSteps f;
  f.pings.push_back(domain::AppVersion{0, 2, 0});
  // The object is passed twice, once for the steps and once as the receiver of the lines.
  EXPECT_EQ(runUpdateAttempt(f, f, spec(">=0.0.0")), AttemptOutcome::Installed);
  // Neither an abandon nor a server start follows the swap: the young agent stays up and the old
  // server stays down.
  EXPECT_EQ(f.events, untilPingThen({"Successfully pinged new agent. Version: 0.2.0", "[swap]"}));
}

TEST(UpdateAttempt, UnansweredPingStopsTheYoungAgentAndRestartsTheServer) {
  FakeSteps f;
  f.pings.push_back(domain::failure(std::string("Operation timed out")));
  EXPECT_EQ(runUpdateAttempt(f, f, spec(">=0.0.0")), AttemptOutcome::Abandoned);
  // The young agent is given up before the server starts again, so the two do not overlap.
  EXPECT_EQ(f.events, untilPingThen({"Failed to start agent: Operation timed out", "[abandon 4242]",
                                     "[start server]"}));
}

TEST(UpdateAttempt, FailedSwapIsHandledLikeAFailedPing) {
  FakeSteps f;
  f.pings.push_back(domain::AppVersion{0, 2, 0});
  // The ping has succeeded by now and the young agent is running, so a failed rename needs the
  // same clean-up as a failed ping.
  f.swapProblem = "cannot rename: Permission denied";
  EXPECT_EQ(runUpdateAttempt(f, f, spec(">=0.0.0")), AttemptOutcome::Abandoned);
  EXPECT_EQ(f.events,
            untilPingThen({"Successfully pinged new agent. Version: 0.2.0", "[swap]",
                           "Failed to install new agent: cannot rename: Permission denied",
                           "[abandon 4242]", "[start server]"}));
}

TEST(UpdateAttempt, NoUsableDownloadLeavesTheServerAlone) {
  FakeSteps thrown;
  thrown.downloadThrows = true;
  // The exception does not leave the attempt: its text ends up in the last line, and no server
  // step appears in the list.
  EXPECT_EQ(runUpdateAttempt(thrown, thrown, spec("=9.9.9")), AttemptOutcome::NotAcquired);
  EXPECT_EQ(thrown.events,
            (std::vector<std::string>{
                "Acquiring young agent binary for specification: =9.9.9", "[download =9.9.9]",
                "Failed to acquire young agent binary: status 404 from the registry"}));

  FakeSteps empty;
  empty.fileProblem = "the downloaded file is empty";
  EXPECT_EQ(runUpdateAttempt(empty, empty, spec(">=0.0.0")), AttemptOutcome::NotAcquired);
  // This failure comes as a result value and not as an exception, yet it reads the same. As it is
  // the last event, no server start can have followed it.
  EXPECT_EQ(empty.events.back(),
            "Failed to acquire young agent binary: the downloaded file is empty");
}

TEST(UpdateDaemon, KeepsTakingRequestsUntilOneInstalls) {
  context::OneSlotBox<domain::AppVersionSpecification> box;
  FakeSteps f;
  f.downloadThrows = true;
  ASSERT_TRUE(box.tryPut(spec("=9.9.9")));
  std::thread daemon([&] {
    // first a failed download, then (with the box refilled) a failed ping, then an install
    serveUpdateRequests(box, f, f);
  });
  auto waitForEvents = [&](std::size_t n) {
    agent::testing::eventually([&] { return f.events.size() >= n; });
  };
  waitForEvents(3);
  f.downloadThrows = false;
  f.pings.push_back(domain::failure(std::string("refused")));
  f.pings.push_back(domain::AppVersion{0, 0, 1});
  box.put(spec(">=0.0.1"));
  box.put(spec(">=0.0.2"));
  daemon.join();
  EXPECT_TRUE(box.empty());
  std::vector<std::string> acquiring;
  for (const auto& e : f.events) {
    if (e.rfind("Acquiring", 0) == 0 || e.rfind("Failed", 0) == 0 || e.rfind("Success", 0) == 0) {
      acquiring.push_back(e);
    }
  }
  EXPECT_EQ(acquiring, (std::vector<std::string>{
                           "Acquiring young agent binary for specification: =9.9.9",
                           "Failed to acquire young agent binary: status 404 from the registry",
                           "Acquiring young agent binary for specification: >=0.0.1",
                           "Failed to start agent: refused",
                           "Acquiring young agent binary for specification: >=0.0.2",
                           "Successfully pinged new agent. Version: 0.0.1",
                       }));
}

// ---- the real effects ----

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Processes of the group that are not zombies, from /proc/<pid>/stat ("pid (comm) state ppid
// pgrp").
int liveMembersOfGroup(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries that are no process have no such file, and a process can end between the listing and
    // the read. Both are passed over.
    if (!std::getline(in, stat)) {
      continue;
    }
    // The name in parentheses may itself hold spaces and parentheses, so parsing starts after the
    // last one. For "12 (a) b) S 1 12" the rest is " S 1 12", which gives state S, parent 1 and
    // group 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie has already ended and only waits to be reaped, so it does not count as alive.
    if (pgrp == pgid && state != 'Z') {
      ++n;
    }
  }
  return n;
}

// The program a process runs now: its command line up to the first NUL.
std::string programOf(pid_t pid) {
  // A process that is gone gives an empty string, so callers can poll without handling an error.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(e.path().filename().string());
  }
  // Sorted as text, which puts 10 before 2 but is enough for a comparison with 0, 1 and 2.
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(YoungAgentProcess, LeadsItsGroupAndIsKilledWhenItIgnoresTheInterrupt) {
  TempDir dir;
  sys::PosixProcessRunner runner;
  std::string ready = dir / "ready";
  // The file is created after the trap is set, so once it exists the interrupt is surely ignored.
  // The background sleep gives the group a second member.
  sys::ChildProcess y = spawnYoungAgent(runner, "trap '' INT; : >" + ready + "; sleep 30 & wait");
  pid_t pid = y.pid();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
  // Being the leader of a group of its own lets one signal reach the shell and its children
  // without touching the test process.
  EXPECT_EQ(::getpgid(pid), pid);
  auto start = std::chrono::steady_clock::now();
  stopYoungAgent(y, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);  // the shell ignored the interrupt: it took the kill
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(processExists(pid));  // reaped, not a zombie
  // Nothing of its group lives on: the shell's own child was killed too (its new parent reaps it).
  EXPECT_TRUE(eventually([&] { return liveMembersOfGroup(pid) == 0; }));
}

TEST(YoungAgentProcess, InterruptWorksEvenWhenTheAgentIgnoresIt) {
  // The agent ignores SIGINT while it waits for shell commands; the young agent must not
  // inherit that, or the interrupt could never stop it.
  sys::PosixProcessRunner runner;
  struct sigaction ignore {
  }, old{};
  // An ignored signal stays ignored across exec, so a child started now would inherit this unless
  // the spawn resets it. The old setting is put back right after the spawn.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old);
  sys::ChildProcess y = spawnYoungAgent(runner, "exec sleep 30");
  ::sigaction(SIGINT, &old, nullptr);
  pid_t pid = y.pid();
  // Waits until the shell has replaced itself, so the interrupt reaches sleep itself.
  ASSERT_TRUE(eventually([&] { return programOf(pid) == "sleep"; }));
  auto start = std::chrono::steady_clock::now();
  stopYoungAgent(y, 10s);
  // The grace period is ten seconds, so an end within three can only come from the interrupt and
  // not from the kill after it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(processExists(pid));
}

TEST(YoungAgentProcess, InheritsOnlyTheStandardStreams) {
  // A descriptor of the agent without close-on-exec, as Asio's sockets are.
  int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  // Rules out a failed call, and also a number of 0 to 2, which would pass for a standard stream
  // in the comparison.
  ASSERT_GT(leaked, 2);
  sys::PosixProcessRunner runner;
  sys::ChildProcess y = spawnYoungAgent(runner, "exec sleep 30");
  pid_t pid = y.pid();
  // sleep opens and closes files of its own as it starts; an inherited descriptor stays.
  const std::vector<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(eventually([&] {
    // The program is checked first because the shell that runs before sleep may hold descriptors
    // of its own.
    return programOf(pid) == "sleep" && openDescriptors(pid) == standard;
  })) << ::testing::PrintToString(openDescriptors(pid));
  ::close(leaked);
  stopYoungAgent(y, 10s);
}

TEST(AgentSwap, RenamesOverARunningExecutable) {
  TempDir dir;
  // A copy of a real binary is run, because Linux refuses to write into an executable in use while
  // a rename over its name works: the running process keeps the old file.
  std::filesystem::copy_file("/bin/sleep", dir / "agent");
  pid_t running = -1;
  std::string exe = dir / "agent";
  std::string arg = "5";
  std::vector<char*> argv{exe.data(), arg.data(), nullptr};
  ASSERT_EQ(posix_spawn(&running, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  testing::writeFile(dir / "agent-tmp", "#!/bin/sh\necho new\n");

  EXPECT_TRUE(replaceAgentExecutable(dir / "agent-tmp", dir / "agent"));
  EXPECT_EQ(testing::readFile(dir / "agent"), "#!/bin/sh\necho new\n");
  // The young file is moved and not copied, so its name is free again.
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-tmp"));

  // With the source gone the call returns an error that names the path, and the installed file
  // stays as it was.
  auto missing = replaceAgentExecutable(dir / "agent-tmp", dir / "agent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("agent-tmp"), std::string::npos);
  EXPECT_EQ(testing::readFile(dir / "agent"), "#!/bin/sh\necho new\n");

  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// A real TLS server (openssl s_server) with a self-signed certificate from the openssl tool,
// issued to a .local name as the agent's own is.
class VersionProbe : public ::testing::Test {
 protected:
  // The key is left without a passphrase, so the server can start unattended. The certificate
  // names a .local host while the probe asks for localhost, so acceptance has to rest on the
  // certificate and not on the name.
  static void makeCert(const std::string& key, const std::string& cert) {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=quobel-0123abcd.local"
        " -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Serves the file `version` of the folder (a whole HTTP answer) on `port`.
  void serve(const std::string& answer) {
    testing::writeFile(dir_ / "version", answer);
    port_ = agent::testing::freeLoopbackPort();
    std::string portText = std::to_string(port_);
    std::string k = dir_ / "key.pem", c = dir_ / "certificate.pem";
    std::vector<std::string> args{
        "openssl", "s_server", "-quiet", "-HTTP", "-accept", "127.0.0.1:" + portText,
        "-key",    k,          "-cert",  c};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&server_, "openssl", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(agent::testing::eventually([&] { return agent::testing::loopbackAccepts(port_); }))
        << "openssl s_server did not start";
  }

  void SetUp() override { makeCert(dir_ / "key.pem", dir_ / "certificate.pem"); }
  void TearDown() override {
    // A test that starts no server keeps -1 here, and kill with -1 would signal every process this
    // user may signal.
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
  }

  std::string url() const { return versionProbeUrl(port_); }

  TempDir dir_;
  pid_t server_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(VersionProbe, ReadsTheVersionMemberOverTlsFromThePinnedCertificate) {
  serve("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"version\":\"0.2.0\"}");
  auto r = probeAgentVersion(url(), dir_ / "certificate.pem", 15s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(domain::renderAppVersion(*r), "0.2.0");
}

TEST_F(VersionProbe, RefusesAServerWithAnyOtherCertificate) {
  serve("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"version\":\"0.2.0\"}");
  // The second certificate carries the same name as the server's, so only the certificate itself
  // can be the reason for the refusal.
  makeCert(dir_ / "other-key.pem", dir_ / "other.pem");
  auto r = probeAgentVersion(url(), dir_ / "other.pem", 15s);
  ASSERT_FALSE(r);
  auto missing = probeAgentVersion(url(), dir_ / "absent.pem", 15s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent.pem"), std::string::npos);
}

TEST_F(VersionProbe, StatusOutsideTwoHundredsFails) {
  // The body holds a valid version, so the failure can come only from the status.
  serve("HTTP/1.0 503 Service Unavailable\r\n\r\n{\"version\":\"0.2.0\"}");
  auto r = probeAgentVersion(url(), dir_ / "certificate.pem", 15s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("503"), std::string::npos);
}

TEST_F(VersionProbe, SilentServerTimesOut) {
  // A listening socket that never answers: the TLS handshake waits until the time-out.
  agent::testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = probeAgentVersion(versionProbeUrl(silent.port()), dir_ / "certificate.pem", 1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  // The lower bound shows that the probe waited for its time-out and was not refused at once. It
  // lies a little under one second to allow for timer tolerance.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace agent::device
