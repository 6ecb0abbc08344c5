// The device operations at their fixed system paths (/etc/resolv.conf on port 53, /etc/avahi,
// /root/agent). They run only inside scripts/sandbox.sh (tests/integration/test_device_sandbox
// sets DEVICE_SANDBOX); anywhere else they are skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "context/agent_ctx.hpp"
#include "db/pool.hpp"
#include "device/device_support.hpp"
#include "device/network.hpp"
#include "device/ssl.hpp"
#include "device/tor.hpp"
#include "device/zeroconf.hpp"

namespace agent::device {
namespace {

using testing::readFile;
using testing::writeFile;

class DeviceSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the writes to system paths below
    // cannot happen outside the sandbox.
    if (std::getenv("DEVICE_SANDBOX") == nullptr) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
  }
  // SANDBOX_DIR must be set whenever the tests run, because a string cannot be built from a null
  // pointer.
  std::string sandboxDir() const { return std::getenv("SANDBOX_DIR"); }
};

TEST_F(DeviceSandbox, InternetCheckReadsTheSystemResolverFileEachTime) {
  // Kept for the restore at the end. A failed EXPECT does not leave the test, so the restore is
  // still reached.
  const std::string original = readFile("/etc/resolv.conf");
  CaresResolver resolver;
  EXPECT_TRUE(checkInternet(resolver));  // the sandbox's stub on 127.0.0.1:53 answers

  testing::DnsStub refusing("nxdomain", sandboxDir() + "/nxdomain.log", "127.0.0.2", 53);
  writeFile("/etc/resolv.conf", "nameserver 127.0.0.2\n");
  // The resolver object is the same as before, so a changed result proves that the file was read
  // again.
  EXPECT_FALSE(checkInternet(resolver));

  std::filesystem::remove("/etc/resolv.conf");
  EXPECT_FALSE(checkInternet(resolver));

  writeFile("/etc/resolv.conf", original);
  EXPECT_TRUE(checkInternet(resolver));
}

TEST_F(DeviceSandbox, AnnouncesTheHostNameOfTheProductKey) {
  const std::string host = zeroConfHostName();
  EXPECT_EQ(host, hostNameFromProductKey(std::getenv("SANDBOX_PRODUCT_KEY")));

  // The folder is made first because writing a service file into a missing folder throws.
  std::filesystem::create_directories("/etc/avahi/services");
  sys::PosixProcessRunner runner;
  publishZeroConf(host, 3000, runner);
  EXPECT_EQ(readFile("/etc/avahi/avahi-daemon.conf"), avahiDaemonConfText(host));
  EXPECT_EQ(readFile("/etc/avahi/services/" + host + ".service"),
            avahiServiceXml({WildcardReplacement::WildcardsEnabled, "%h"}, "_http._tcp", 3000));

  // Only the last logged call counts, so earlier systemctl calls do not disturb the check.
  std::string last;
  std::istringstream calls(readFile(std::getenv("SYSTEMCTL_STANDIN_LOG")));
  for (std::string line; std::getline(calls, line);) {
    last = line;
  }
  EXPECT_EQ(nlohmann::json::parse(last), nlohmann::json::array({"restart", "avahi-daemon"}));
}

TEST_F(DeviceSandbox, MakesTheTlsFilesUnderTheAgentDirectoryOnce) {
  sys::PosixProcessRunner runner;
  testing::RecordingLogger logger;
  setupSsl(runner, logger);
  const auto subject =
      runner.runStatus("openssl", {"x509", "-in", sslPaths().cert, "-noout", "-subject"}, {});
  EXPECT_EQ(subject.out, "subject=CN = " + zeroConfHostName() + ".local\n");
  // A step that exits with a failure is logged, so an empty log means that none did.
  EXPECT_TRUE(logger.lines().empty());

  // A new key would be random, so equal text after the second call means that the first key was
  // kept.
  const std::string key = readFile(sslPaths().key);
  setupSsl(runner, logger);
  EXPECT_EQ(readFile(sslPaths().key), key);
}

TEST_F(DeviceSandbox, TorAddressComesFromTheHiddenServiceFileEachRequest) {
  config::AppSettings settings;
  context::AgentCtx app(settings, std::make_shared<db::Pool>(sandboxDir() + "/tor.sqlite3", 1),
                        std::make_shared<testing::RecordingLogger>());
  http::Request request;
  testing::RecordingLogger logger;
  web::HandlerContext ctx(app, request, logger);

  std::filesystem::remove_all("/var/lib/tor/quobel-agent");
  EXPECT_THROW(getTorAddressR(ctx), std::system_error);
  std::filesystem::create_directories("/var/lib/tor/quobel-agent");
  writeFile("/var/lib/tor/quobel-agent/hostname", "abcdefghijklmnop.onion\n");
  const auto res = getTorAddressR(ctx);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"torAddress":"abcdefghijklmnop.onion"})");
}

}  // namespace
}  // namespace agent::device
