/*
 * Tests how the device announces itself on the local network: a host name is derived from the
 * product key, then the Avahi configuration and a service file are written and the daemon is
 * restarted. The fixture points both paths into a temporary folder and replaces the process runner
 * with one that records commands and answers with a chosen exit code. The order matters and is
 * checked through failures: configuration first, then the service folder, then the restart.
 */
#include "device/zeroconf.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "device/device_support.hpp"

namespace agent::device {
namespace {

using testing::Command;
using testing::readFile;
using testing::RecordingRunner;
using testing::TempDir;
using testing::writeFile;

TEST(HostNameFromProductKey, IsThePrefixAndFourDigestBytesOfTheKeyAsGiven) {
  struct Case {
    std::string key;
    std::string host;
  };
  // Expected digests from sha256sum; blanks and a carriage return are part of the key.
  const Case cases[] = {
      {"", "quobel-e3b0c442"},      {"abc", "quobel-ba7816bf"},  {"key", "quobel-2c70e12b"},
      {"key\r", "quobel-f9a7274b"}, {" key", "quobel-0dae7394"},
  };
  for (const auto& c : cases) {
    // For "abc" the SHA-256 digest starts with the bytes ba 78 16 bf, written as eight hex digits.
    // Nothing is trimmed, so "key" and "key\r" give unrelated names.
    const std::string host = hostNameFromProductKey(c.key);
    EXPECT_EQ(host, c.host) << c.key;
    // The prefix has 7 characters and the four bytes add 8.
    EXPECT_EQ(host.size(), 15u);
  }
}

TEST(WithoutExtension, DropsOnlyTheLastExtension) {
  EXPECT_EQ(withoutExtension("h.service"), "h");
  EXPECT_EQ(withoutExtension("h.service.bak"), "h.service");
  EXPECT_EQ(withoutExtension("h"), "h");
  // A leading dot counts as the start of an extension, so nothing remains.
  EXPECT_EQ(withoutExtension(".hidden"), "");
}

// A runner that answers every command with a fixed exit code, recording it.
struct FakeRunner {
  sys::PosixProcessRunner real;
  // Refers to real, so real must be declared before it.
  RecordingRunner runner{real};
  explicit FakeRunner(sys::ExitCode code = 0) {
    runner.respond = [code](const Command&) {
      return std::optional<sys::StatusResult>(sys::StatusResult{code, {}, {}});
    };
  }
};

class PublishZeroConf : public ::testing::Test {
 protected:
  PublishZeroConf() {
    paths.daemonConf = dir / "avahi-daemon.conf";
    paths.servicesDir = dir / "services";
    std::filesystem::create_directory(paths.servicesDir);
  }
  std::string serviceFile() const { return avahiServiceFilePath(kHost, paths.servicesDir); }

  static constexpr std::string_view kHost = "quobel-0a1b2c3d";
  TempDir dir;
  AvahiPaths paths;
  FakeRunner fake;
};

TEST_F(PublishZeroConf, WritesBothFilesAndRestartsTheDaemon) {
  writeFile(dir / "services/other.service", "unrelated");
  publishZeroConf(kHost, 3000, fake.runner, paths);
  EXPECT_EQ(readFile(paths.daemonConf), avahiDaemonConfText(kHost));
  // The file holds the wildcard %h in place of the host name, and Avahi fills it in.
  EXPECT_EQ(readFile(serviceFile()),
            avahiServiceXml({WildcardReplacement::WildcardsEnabled, "%h"}, "_http._tcp", 3000));
  EXPECT_EQ(fake.runner.commands, (std::vector<Command>{{"systemctl", "restart", "avahi-daemon"}}));
}

TEST_F(PublishZeroConf, KeepsAnExistingServiceFileButRewritesTheConfiguration) {
  publishZeroConf(kHost, 3000, fake.runner, paths);
  // Overwritten so that the second call's rewrite can be seen.
  writeFile(paths.daemonConf, "old");
  publishZeroConf(kHost, 4000, fake.runner, paths);  // the port changed meanwhile
  EXPECT_EQ(readFile(paths.daemonConf), avahiDaemonConfText(kHost));
  // The service file still has the first port, yet the restart runs on both calls.
  EXPECT_NE(readFile(serviceFile()).find("<port>3000</port>"), std::string::npos);
  EXPECT_EQ(fake.runner.commands.size(), 2u);
}

TEST_F(PublishZeroConf, AnyEntryNamedLikeTheHostCountsAsPresent) {
  struct Case {
    std::string entry;
    bool written;
  };
  // Entries are compared with the host after dropping one extension: the host plus .bak reduces to
  // the host and blocks the write, while the host plus .service.bak reduces to the host plus
  // .service and does not.
  const Case cases[] = {
      {std::string(kHost) + ".bak", false},
      {std::string(kHost), false},
      {std::string(kHost) + ".service.bak", true},
      {"quobel-ffffffff.service", true},
  };
  for (const auto& c : cases) {
    // Emptied for each case, since a service file written by the previous one would count as
    // present.
    std::filesystem::remove_all(paths.servicesDir);
    std::filesystem::create_directory(paths.servicesDir);
    writeFile(paths.servicesDir + "/" + c.entry, "x");
    publishZeroConf(kHost, 3000, fake.runner, paths);
    EXPECT_EQ(std::filesystem::exists(serviceFile()), c.written) << c.entry;
  }
}

TEST_F(PublishZeroConf, AFailedRestartStillEndsNormally) {
  FakeRunner failing(5);
  EXPECT_NO_THROW(publishZeroConf(kHost, 3000, failing.runner, paths));
  EXPECT_TRUE(std::filesystem::exists(serviceFile()));
}

TEST_F(PublishZeroConf, AMissingServiceFolderEndsItAfterTheConfiguration) {
  std::filesystem::remove_all(paths.servicesDir);
  EXPECT_THROW(publishZeroConf(kHost, 3000, fake.runner, paths), std::filesystem::filesystem_error);
  EXPECT_EQ(readFile(paths.daemonConf), avahiDaemonConfText(kHost));
  // The error leaves before the restart, although the new configuration is already on disk.
  EXPECT_TRUE(fake.runner.commands.empty());
}

}  // namespace
}  // namespace agent::device
