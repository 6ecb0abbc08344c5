#include "outbound/https_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "apps/support.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace agent::outbound {
namespace {

using namespace std::chrono_literals;
using namespace apps::testing;

TEST(HttpsUrl, PartsTargetAndRefusals) {
  struct Case {
    std::string url, host;
    std::uint16_t port;
    std::string target, hostHeader;
  };
  for (const Case& c : {
           Case{"https://reg.example/apps", "reg.example", 443, "/apps", "reg.example"},
           Case{"HTTPS://h:8443", "h", 8443, "/", "h:8443"},
           Case{"https://h:443/sys/agent?spec=%3E=1.0.0", "h", 443, "/sys/agent?spec=%3E=1.0.0",
                "h"},
           Case{"https://h?x=1", "h", 443, "/?x=1", "h"},
           Case{"https://h/a b\r\nX: y#frag", "h", 443, "/a%20b%0D%0AX:%20y", "h"},
           Case{"https://h/<^|>\"\x7f\xc3\xa9", "h", 443, "/%3C%5E%7C%3E%22%7F%C3%A9", "h"},
           Case{"https://[::1]:3000/version", "::1", 3000, "/version", "[::1]:3000"},
           Case{"https://127.0.0.1:1/", "127.0.0.1", 1, "/", "127.0.0.1:1"},
       }) {
    HttpsUrl u = parseHttpsUrl(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
    EXPECT_EQ(u.hostHeader, c.hostHeader) << c.url;
  }
  EXPECT_TRUE(parseHttpsUrl("https://[::1]/").hostIsAddress);
  EXPECT_TRUE(parseHttpsUrl("https://10.0.0.1/").hostIsAddress);
  EXPECT_FALSE(parseHttpsUrl("https://localhost/").hostIsAddress);
  for (const char* bad :
       {"http://h/", "h/apps", "https://", "https:///x", "https://bad host/x", "https://u@h/",
        "https://h:0/", "https://h:65536/", "https://h:/", "https://h:8a/", "https://[::1/",
        "https://[nothex]/", "https://h\r\n/"}) {
    EXPECT_THROW(parseHttpsUrl(bad), InvalidUrlError) << bad;
  }
  // inet_pton would stop at the NUL and take "::" for the whole address.
  EXPECT_THROW(parseHttpsUrl(std::string("https://[::\0\r\nX: y]/", 20)), InvalidUrlError);
}

void run(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// `openssl s_server` on 127.0.0.1 in `dir`, one connection at a time: with "-HTTP" it answers each
// request with the file named by the path (a whole HTTP answer); without it, it writes what it
// receives to dir/received and never answers.
class OpensslServer {
 public:
  OpensslServer(const fs::path& dir, std::vector<std::string> options)
      : port_(agent::testing::freeLoopbackPort()) {
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept",
                                  "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string received = (dir / "received").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without -HTTP the server also sends what it reads on its standard input, and ends the
    // connection when that ends: it gets a pipe that stays open.
    if (::pipe2(stdin_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_adddup2(&fa, stdin_[0], 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(stdin_[0]);
    if (rc != 0) {
      throw std::runtime_error("cannot start openssl s_server");
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (agent::testing::loopbackAccepts(port_)) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("openssl s_server did not start");
  }
  ~OpensslServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_[1]);
  }
  std::uint16_t port() const { return port_; }
  // Without -HTTP: bytes the server sends to the connection it has (or to the next one).
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_[1], bytes.data(), bytes.size());
      if (n <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  int stdin_[2] = {-1, -1};
};

class HttpsClientOverTls : public ::testing::Test {
 protected:
  // A certificate of the test CA for "other.example" only.
  void makeOtherCertificate() {
    fs::path d = dir_.path();
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=other.example -keyout " +
        (d / "other.key").string() + " -out " + (d / "other.csr").string());
    writeText(d / "other.ext", "subjectAltName=DNS:other.example\n");
    run("openssl x509 -req -in " + (d / "other.csr").string() + " -CA " +
        (testCaDir() / "ca.pem").string() + " -CAkey " + (testCaDir() / "ca.key").string() +
        " -CAserial " + (d / "serial").string() + " -CAcreateserial -days 2 -extfile " +
        (d / "other.ext").string() + " -out " + (d / "other.pem").string());
  }
  std::string serverCert() const { return (testCaDir() / "server.pem").string(); }
  std::string serverKey() const { return (testCaDir() / "server.key").string(); }
  std::string other(const char* ext) const {
    return (dir_.path() / ("other." + std::string(ext))).string();
  }

  TempDir dir_;
};

TEST_F(HttpsClientOverTls, ChunkedAnswerIsDecodedAndStreamed) {
  std::string body;
  std::string chunked;
  for (std::size_t size : {1u, 4095u, 16384u, 70000u, 3u}) {
    std::string piece(size, static_cast<char>('a' + size % 26));
    body += piece;
    char line[32];
    std::snprintf(line, sizeof line, "%zx;x=y\r\n", size);
    chunked += line + piece + "\r\n";
  }
  writeText(dir_.path() / "answer",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n");
  OpensslServer server(dir_.path(), {"-HTTP", "-cert", serverCert(), "-key", serverKey()});
  HttpsClient client(HttpsClientOptions{caFile()});
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/answer";
  HttpResponse r = client.get(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  std::string streamed;
  EXPECT_EQ(client.getStreaming(
                url, true, [&](std::string_view run) { streamed.append(run); }, 60s),
            200);
  EXPECT_EQ(streamed, body);
}

// The server presents its "other.example" certificate unless the client names "localhost" in
// SNI, when it presents the certificate for localhost.
TEST_F(HttpsClientOverTls, SniNameCheckAndPinnedKey) {
  makeOtherCertificate();
  writeText(dir_.path() / "version",
            "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
            "{\"version\":\"1.2.3\"}");
  OpensslServer server(dir_.path(),
                       {"-HTTP", "-cert", other("pem"), "-key", other("key"), "-servername",
                        "localhost", "-cert2", serverCert(), "-key2", serverKey()});
  std::string port = std::to_string(server.port());
  HttpsClient validating(HttpsClientOptions{caFile()});
  EXPECT_EQ(validating.get("https://localhost:" + port + "/version").status, 200);
  try {
    validating.get("https://127.0.0.1:" + port + "/version");  // no SNI for an address
    FAIL() << "a certificate for another name was accepted";
  } catch (const HttpsError& e) {
    EXPECT_NE(std::string(e.what()).find("mismatch"), std::string::npos) << e.what();
  }

  HttpsClientOptions pinned;
  pinned.pinnedCertFile = other("pem");
  HttpsClient pinning(pinned);
  // Neither the name nor the chain counts for a pinned key, only the key itself.
  EXPECT_EQ(pinning.get("https://127.0.0.1:" + port + "/version").body, "{\"version\":\"1.2.3\"}");
  EXPECT_THROW(pinning.get("https://localhost:" + port + "/version"), HttpsError);
}

// The trust store is read by the first request: a client whose CA file is missing is made, and
// each of its requests fails (the next one tries the file again) instead of the start-up.
TEST(HttpsClientTrust, MissingCaFileFailsEachRequest) {
  TempDir dir;
  HttpsClientOptions options;
  options.caFile = (dir.path() / "absent.pem").string();
  HttpsClient client(options);
  for (int i = 0; i < 2; ++i) {
    try {
      client.get("https://localhost:1/");
      FAIL() << "a request without a trust store went out";
    } catch (const HttpsError& e) {
      EXPECT_NE(std::string(e.what()).find("trusted certificate authorities"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(HttpsClientOverTls, RequestBytesAndTimeOuts) {
  OpensslServer server(dir_.path(), {"-cert", serverCert(), "-key", serverKey()});
  HttpsClient client(HttpsClientOptions{caFile(), 5s, 1s});
  std::string base = "https://localhost:" + std::to_string(server.port());
  auto start = std::chrono::steady_clock::now();
  // The server reads the request and never answers: the stall time-out ends the wait.
  EXPECT_THROW(client.get(base + "/sys/agent?spec=>=1.0.0 x#top", {"Accept: application/json"}),
               HttpsError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_THROW(client.get(base + "/apps"), HttpsError);
  std::string host = "localhost:" + std::to_string(server.port());
  EXPECT_EQ(readText(dir_.path() / "received"),
            "GET /sys/agent?spec=%3E=1.0.0%20x HTTP/1.1\r\nHost: " + host +
                "\r\nAccept: application/json\r\n\r\n"
                "GET /apps HTTP/1.1\r\nHost: " +
                host + "\r\nAccept: */*\r\n\r\n");

  // A server that accepts the connection and never completes the handshake: the connect
  // time-out covers it.
  agent::testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  HttpsClient impatient(HttpsClientOptions{caFile(), 1s, 60s});
  start = std::chrono::steady_clock::now();
  try {
    impatient.get("https://localhost:" + std::to_string(silent.port()) + "/");
    FAIL();
  } catch (const HttpsError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(LowSpeedRule, AbortsUnderTheAverageSpeedOverAnyWindow) {
  using Clock = LowSpeedRule::Clock;
  const Clock::time_point t0{};
  {
    LowSpeedRule rule(1, 60s, t0);
    EXPECT_EQ(rule.deadline(), t0 + 60s);
    rule.moved(1, t0 + 59s);  // a byte every 59 s: under 1 byte/s in the first minute
    EXPECT_EQ(rule.deadline(), t0 + 60s);
  }
  {
    LowSpeedRule rule(1, 60s, t0);
    rule.moved(59, t0 + 10s);
    rule.moved(1, t0 + 59s);
    // The window after the 59 bytes holds one byte only.
    EXPECT_EQ(rule.deadline(), t0 + 70s);
    rule.moved(16384, t0 + 69s);
    EXPECT_EQ(rule.deadline(), t0 + 129s);
  }
  {
    LowSpeedRule rule(1, 60s, t0);  // exactly 1 byte/s is not under it
    for (int k = 1; k <= 300; ++k) {
      rule.moved(1, t0 + std::chrono::seconds(k));
      ASSERT_GT(rule.deadline(), t0 + std::chrono::seconds(k)) << k;
    }
    EXPECT_EQ(rule.deadline(), t0 + 301s);
  }
  {
    LowSpeedRule rule(100, 1s, t0);  // bytes in one go count once, at their moment
    rule.moved(60, t0 + 500ms);
    rule.moved(40, t0 + 500ms);
    EXPECT_EQ(rule.deadline(), t0 + 1500ms);
  }
  EXPECT_EQ(LowSpeedRule(0, 60s, t0).deadline(), Clock::time_point::max()) << "no rule";
}

// Once the server has read a request (into `received`), sends `head`, then `step` bytes every
// `every` until `body` bytes or `stop`.
std::thread trickle(OpensslServer& server, fs::path received, std::string head, std::size_t step,
                    std::chrono::milliseconds every, std::size_t body, std::atomic<bool>& stop) {
  return std::thread(
      [&server, received = std::move(received), head = std::move(head), step, every, body, &stop] {
        for (int i = 0; i < 500 && !stop; ++i) {
          std::error_code ec;
          if (fs::file_size(received, ec) > 0 && !ec) {
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
        server.send(head);
        for (std::size_t sent = 0; sent < body && !stop; sent += step) {
          std::this_thread::sleep_for(every);
          server.send(std::string(std::min(step, body - sent), 'x'));
        }
      });
}

// A registry that sends a little now and then never holds the worker for longer than the speed
// rule allows, and a get() or getStreaming() ends at its overall bound however steadily the bytes
// come.
TEST_F(HttpsClientOverTls, SlowTransfersAreAbortedAndEachFetchHasAnOverallBound) {
  HttpsClientOptions options{caFile(), 5s, 1s};
  options.lowSpeedLimit = 200;  // at least 200 bytes in every second
  options.inMemoryTimeout = 1500ms;
  HttpsClient client(options);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  auto attempt = [&](std::size_t step, const char* why, bool streamed) {
    OpensslServer server(dir_.path(), {"-cert", serverCert(), "-key", serverKey()});
    std::atomic<bool> stop{false};
    std::thread feeder = trickle(server, dir_.path() / "received", head, step, 100ms, 100000, stop);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/apps";
    auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
      if (streamed) {
        client.getStreaming(
            url, true, [](std::string_view) {}, 1500ms);
      } else {
        client.get(url);
      }
    } catch (const HttpsError& e) {
      error = e.what();
    }
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    feeder.join();
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_LT(took, 4s) << why;
    return took;
  };
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    // 100 bytes/s, a read every 100 ms: no read waits long, but the average is under the rule.
    attempt(10, "slower than 200 bytes/s over 1 s", streamed);
    // 1000 bytes/s: fast enough, but the whole fetch takes too long.
    EXPECT_GE(attempt(100, "timed out", streamed), 1400ms);
  }
}

// A fetch made for a client stops soon after the client has gone, whatever step it waits in,
// and the connection it used is not kept.
TEST_F(HttpsClientOverTls, AFetchStopsOnceItsClientHasGone) {
  HttpsClient client(HttpsClientOptions{caFile(), 5s, 60s});
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    OpensslServer server(dir_.path(), {"-cert", serverCert(), "-key", serverKey()});
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/apps";
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::thread leaver([gone] {
      std::this_thread::sleep_for(300ms);
      gone->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    // The server reads the request and never answers.
    if (streamed) {
      EXPECT_THROW(client.getStreaming(
                       url, true, [](std::string_view) {}, 60s, gone),
                   http::ClientGone);
    } else {
      EXPECT_THROW(client.get(url, {}, false, gone), http::ClientGone);
    }
    auto took = std::chrono::steady_clock::now() - start;
    leaver.join();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + kGoneCheckInterval + 500ms);
    // Already gone: the fetch stops at once.
    EXPECT_THROW(client.get(url, {}, false, gone), http::ClientGone);
  }
}

TEST(HttpsClientShared, ManyThreadsAtOnceShareKeptConnections) {
  RegistryServer registry;
  registry.serve("version", R"({"version": "1.0.0"})");
  HttpsClient client(HttpsClientOptions{caFile()});
  std::string url = "https://localhost:" + std::to_string(registry.port()) + "/sys/version/agent";
  constexpr int kThreads = 8, kEach = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (client.get(url, {}, true).body == R"({"version": "1.0.0"})") {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(registry.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace agent::outbound
