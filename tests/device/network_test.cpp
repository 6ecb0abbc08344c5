/*
 * Checks how name servers are taken from resolver text and how the internet check queries them
 * over DNS. The parser works on a plain string, while the check reads a resolver file from a temp
 * folder and talks to DnsStub processes on loopback. A stub has to be started before the settings
 * are filled in, because its port is known only then and a resolver file cannot carry one. The
 * stubs log their queries, which lets the tests count who was asked and how often.
 */
#include "device/network.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "device/device_support.hpp"

namespace agent::device {
namespace {

using testing::DnsStub;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(ParseResolvConf, TakesNumericNameServersInOrder) {
  const std::string text =
      "# generated\n"
      "search lan\n"
      "nameserver 192.168.1.1\n"
      "nameserver\t\t10.0.0.1   # second\n"
      "nameserver fe80::1%wlan0\n"
      "nameserver 2001:db8::53\n"
      ";nameserver 1.1.1.1\n"
      " nameserver 8.8.8.8\n"
      "nameserverx 9.9.9.9\n"
      "nameserver resolver.lan\n"
      "nameserver\n"
      "nameserver 127.0.0.53\r\n"
      "options timeout:1";
  // Five lines survive: tabs may separate the address, a trailing comment and a carriage return
  // are dropped, and fe80::1%wlan0 loses its zone. Lines that start with # or ; or a space, the
  // longer keyword, the host name and the missing value give no entry.
  const std::vector<NameServer> expected{
      {"192.168.1.1"}, {"10.0.0.1"}, {"fe80::1"}, {"2001:db8::53"}, {"127.0.0.53"}};
  EXPECT_EQ(parseResolvConf(text), expected);
  EXPECT_TRUE(parseResolvConf("search lan\n").empty());
}

// The internet check against DNS stubs on loopback, through a resolver file in a temp folder.
class CheckInternet : public ::testing::Test {
 protected:
  void resolvConf(const std::string& text) { writeFile(conf, text); }
  // The log holds one JSON object per line. A log that does not exist gives an empty list, and a
  // broken line throws and so fails the test.
  std::vector<nlohmann::json> queries() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(queryLog);
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Declared before the two paths, because members are initialised in this order and both paths
  // are built from it.
  TempDir dir;
  std::string conf = dir / "resolv.conf";
  std::string queryLog = dir / "queries.log";
};

TEST_F(CheckInternet, WhichRepliesCountAsAnAnswer) {
  struct Case {
    std::string mode;
    bool online;
  };
  // A reply can count as online without being the one of mode a: empty does too, while error
  // replies and a malformed one do not.
  const Case cases[] = {
      {"a", true}, {"empty", true}, {"nxdomain", false}, {"servfail", false}, {"malformed", false},
  };
  resolvConf("nameserver 127.0.0.1\n");
  for (const auto& c : cases) {
    // Each case gets a new stub with a port of its own, and the old one is gone before the next
    // starts.
    DnsStub stub(c.mode, queryLog);
    ResolverSettings settings;
    settings.port = static_cast<std::uint16_t>(stub.port());
    CaresResolver resolver(settings);
    EXPECT_EQ(checkInternet(resolver, conf), c.online) << c.mode;
  }
}

TEST_F(CheckInternet, AsksOnceForTheARecordWithEdns4096) {
  resolvConf("nameserver 127.0.0.1\n");
  DnsStub stub("a", queryLog);
  ResolverSettings settings;
  settings.port = static_cast<std::uint16_t>(stub.port());
  CaresResolver resolver(settings);
  ASSERT_TRUE(checkInternet(resolver, conf));
  const auto q = queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["name"], std::string(kInternetCheckDomain));
  EXPECT_EQ(q[0]["type"], 1);
  EXPECT_EQ(q[0]["edns"], 4096);
}

TEST_F(CheckInternet, ASilentServerIsAskedTriesTimesThenTheAnswerIsFalse) {
  resolvConf("nameserver 127.0.0.1\n");
  DnsStub stub("silence", queryLog);
  ResolverSettings settings;
  settings.port = static_cast<std::uint16_t>(stub.port());
  settings.timeout = std::chrono::milliseconds(100);
  CaresResolver resolver(settings);
  EXPECT_FALSE(checkInternet(resolver, conf));
  // The test sets no number of tries, so three is the default of the settings.
  EXPECT_EQ(queries().size(), 3u);
}

TEST_F(CheckInternet, ServersAreAskedOneAfterTheOther) {
  DnsStub silent("silence", dir / "first.log", "127.0.0.1");
  // One port setting serves all name servers, so the second stub takes the port of the first on
  // another loopback address.
  DnsStub answering("a", queryLog, "127.0.0.2", silent.port());
  resolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\n");
  ResolverSettings settings;
  settings.port = static_cast<std::uint16_t>(silent.port());
  settings.timeout = std::chrono::milliseconds(200);
  CaresResolver resolver(settings);
  EXPECT_TRUE(checkInternet(resolver, conf));
  // One query at each server shows that the second is tried before the first is asked again.
  EXPECT_EQ(queries().size(), 1u);
  // The first server was asked before the second, and once only.
  std::ifstream first(dir / "first.log");
  std::string line;
  int asked = 0;
  while (std::getline(first, line)) {
    ++asked;
  }
  EXPECT_EQ(asked, 1);
}

TEST_F(CheckInternet, AMissingResolverFileIsNoInternetYet) {
  CaresResolver resolver;
  EXPECT_FALSE(checkInternet(resolver, dir / "missing"));
  EXPECT_FALSE(checkInternet(resolver, dir.path().string()));  // a folder cannot be read
}

TEST_F(CheckInternet, AResolverFileWithoutNameServersThrows) {
  // The file can be read but names no server, which is an error for the caller, unlike the plain
  // false for a file that cannot be read.
  resolvConf("search lan\noptions ndots:1\n");
  CaresResolver resolver;
  EXPECT_THROW(checkInternet(resolver, conf), std::runtime_error);
}

}  // namespace
}  // namespace agent::device
