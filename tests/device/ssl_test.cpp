/*
 * Checks that setupSsl creates a key and a self-signed certificate with four commands, and that it
 * leaves existing files alone. The RecordingRunner notes each command and passes it to the real
 * runner, so the openssl tool does the work unless a test sets respond to answer in its place. The
 * host name comes from a callback that is needed only after the key was made, which lets a test
 * fail at that point.
 */
#include "device/ssl.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "device/device_support.hpp"
#include "support/std_streams.hpp"

namespace agent::device {
namespace {

using testing::Command;
using testing::readFile;
using testing::RecordingLogger;
using testing::RecordingRunner;
using testing::TempDir;
using testing::writeFile;

constexpr std::string_view kHost = "quobel-0a1b2c3d";

// The order matters because each command reads what an earlier one wrote: the folder holds the
// key, the request is made from the key, and the certificate from both.
std::vector<Command> expectedCommands(const SslPaths& p) {
  return {
      {"sh", "-c", "mkdir -p " + p.directory},
      {"openssl", "genrsa", "-out", p.key, "2048"},
      {"openssl", "req", "-new", "-key", p.key, "-out", p.csr, "-subj",
       "/CN=quobel-0a1b2c3d.local"},
      {"openssl", "x509", "-req", "-in", p.csr, "-signkey", p.key, "-out", p.cert},
  };
}

class SetupSsl : public ::testing::Test {
 protected:
  // The real openssl tool through the real runner, every command recorded.
  std::string openssl(const std::vector<std::string>& args) {
    // Goes past the recorder, so these inspections do not appear among the commands under test.
    return real.runStatus("openssl", args, {}).out;
  }
  void setup() {
    setupSsl(runner, logger, paths, [] { return std::string(kHost); });
  }

  TempDir dir;
  SslPaths paths = sslPathsIn(dir / "ssl");
  sys::PosixProcessRunner real;
  // Declared after the real runner because it is built from it.
  RecordingRunner runner{real};
  RecordingLogger logger;
};

TEST_F(SetupSsl, MakesAKeyAndASelfSignedCertificateForTheHostName) {
  setup();
  EXPECT_EQ(runner.commands, expectedCommands(paths));
  // Nine arguments in, the subject has 4 characters for /CN=, 15 for the host name and 6 for
  // .local, which makes 25.
  EXPECT_EQ(std::string_view(runner.commands[2][8]).size(), 25u);
  EXPECT_EQ(openssl({"x509", "-in", paths.cert, "-noout", "-subject"}),
            "subject=CN = quobel-0a1b2c3d.local\n");
  // An issuer equal to the subject is what marks the certificate as self-signed.
  EXPECT_EQ(openssl({"x509", "-in", paths.cert, "-noout", "-issuer"}),
            "issuer=CN = quobel-0a1b2c3d.local\n");
  // The certificate carries the public half of the key that was made.
  EXPECT_EQ(openssl({"x509", "-in", paths.cert, "-noout", "-modulus"}),
            openssl({"rsa", "-in", paths.key, "-noout", "-modulus"}));
  EXPECT_NE(openssl({"rsa", "-in", paths.key, "-noout", "-text"}).find("2048 bit"),
            std::string::npos);
  EXPECT_TRUE(logger.lines().empty());
}

TEST_F(SetupSsl, RunsOnlyWhenKeyOrCertificateIsMissingOrEmpty) {
  struct Case {
    std::string name;
    bool dir, key, cert;
    bool emptyKey = false, emptyCert = false;
    bool regenerates;
  };
  // After the name come folder, key and certificate, then the two empty flags, then whether the
  // commands must run. One missing or empty file is enough to make both anew.
  const Case cases[] = {
      {"both present", true, true, true, false, false, false},
      {"folder only", true, false, false, false, false, true},
      {"certificate missing", true, true, false, false, false, true},
      {"key missing", true, false, true, false, false, true},
      {"empty key", true, true, true, true, false, true},
      {"empty certificate", true, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    // An earlier case may have left real files behind, which would make the next one count as
    // complete.
    std::filesystem::remove_all(paths.directory);
    runner.commands.clear();
    if (c.dir) {
      std::filesystem::create_directory(paths.directory);
    }
    if (c.key) {
      // The old text is no valid key, so the case that keeps it shows that presence and size
      // decide and the content is not examined.
      writeFile(paths.key, c.emptyKey ? "" : "old key");
    }
    if (c.cert) {
      writeFile(paths.cert, c.emptyCert ? "" : "old certificate");
    }
    setup();
    if (c.regenerates) {
      EXPECT_EQ(runner.commands, expectedCommands(paths)) << c.name;
      EXPECT_NE(readFile(paths.key), "old key") << c.name;
      EXPECT_TRUE(sslFilesPresent(paths)) << c.name;
    } else {
      EXPECT_TRUE(runner.commands.empty()) << c.name;
      EXPECT_EQ(readFile(paths.key), "old key") << c.name;
    }
  }
}

TEST_F(SetupSsl, AFailingStepIsLoggedAndTheNextStepsStillRun) {
  // An answer given here replaces the real command, so no key file is written. An empty optional
  // lets the command run.
  runner.respond = [](const Command& c) -> std::optional<sys::StatusResult> {
    if (c[0] == "openssl" && c[1] == "genrsa") {
      return sys::StatusResult{1, {}, {}};
    }
    return std::nullopt;
  };
  agent::testing::RedirectedStdStreams streams(dir.path().string(), "");
  setup();
  streams.restore();
  // The folder command and the three openssl steps were tried, although the first openssl step had
  // already failed.
  EXPECT_EQ(runner.commands.size(), 4u);
  // The tool's own complaint reaches the agent's standard error as it was written.
  EXPECT_NE(streams.err().find("private key from " + paths.key), std::string::npos)
      << streams.err();
  ASSERT_EQ(logger.lines().size(), 3u);  // genrsa "failed", so req and x509 fail for real
  EXPECT_EQ(logger.lines()[0].level.kind, LogLevelKind::Error);
  EXPECT_EQ(logger.lines()[0].message, "openssl genrsa exited with status 1");
}

TEST_F(SetupSsl, AMissingOpensslThrowsAfterTheFolderWasMade) {
  runner.respond = [](const Command& c) -> std::optional<sys::StatusResult> {
    if (c[0] == "openssl") {
      // A tool that cannot be started differs from one that exits with an error: it ends the setup
      // instead of being logged.
      throw sys::ProcessStartError("openssl",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return std::nullopt;
  };
  EXPECT_THROW(setup(), sys::ProcessStartError);
  // The folder command and the first openssl call, which is recorded before it throws.
  EXPECT_EQ(runner.commands.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(paths.directory));
}

TEST_F(SetupSsl, AnUnreadableProductKeyStopsAfterTheKey) {
  EXPECT_THROW(
      setupSsl(runner, logger, paths,
               []() -> std::string { throw std::system_error(ENOENT, std::generic_category()); }),
      std::system_error);
  // The folder and the key were made before the host name was asked for. As the certificate is
  // missing, the next setup starts over with a new key.
  EXPECT_EQ(runner.commands.size(), 2u);
  EXPECT_TRUE(sslFilePresent(paths.key));
  EXPECT_FALSE(sslFilePresent(paths.cert));
}

TEST(MkdirCommandLine, QuotesOnlyWhatTheShellWouldSplit) {
  EXPECT_EQ(mkdirCommandLine("/root/agent/ssl"), "mkdir -p /root/agent/ssl");
  // Inside single quotes a shell cannot escape a quote, so the text closes them, adds an escaped
  // quote and opens them again: it's becomes 'it'\''s'.
  EXPECT_EQ(mkdirCommandLine("/tmp/a b/it's"), "mkdir -p '/tmp/a b/it'\\''s'");
  EXPECT_EQ(sslPaths().cert, "/root/agent/ssl/certificate.pem");
  EXPECT_EQ(sslPaths().key, "/root/agent/ssl/key.pem");
  EXPECT_EQ(sslPaths().csr, "/root/agent/ssl/certificate.csr");
}

}  // namespace
}  // namespace agent::device
