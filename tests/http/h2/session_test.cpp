// The HTTP/2 session against real clients (libcurl, nghttp, openssl s_client) over real TLS with a
// certificate made by the openssl tool. The request handler here is a probe that reports what it
// received, so the tests check the mapping between HTTP/2 streams and the agent's requests.
#include "http/h2/session.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/certificate.hpp"
#include "support/temp_dir.hpp"
#include "sys/process.hpp"

namespace agent::http::h2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

// Nothing here passes this value to the session, so the undeclared uploads one byte either side of
// it hold only while it equals the limit the session itself enforces.
constexpr std::size_t kLimit = 2097152;

// A temporary folder with a self-signed certificate for 127.0.0.1.
class TestCertificate {
 public:
  // The client connects by IP address and libcurl checks the certificate against the host in the
  // URL, so the address has to be in subjectAltName for the handshake to succeed.
  TestCertificate() {
    agent::testing::makeTestCertificate(key(), cert(), "/CN=127.0.0.1",
                                        {"-addext", "subjectAltName=IP:127.0.0.1"});
  }
  std::string cert() const { return dir_ / "cert.pem"; }
  std::string key() const { return dir_ / "key.pem"; }

 private:
  agent::testing::TempDir dir_;
};

// Selects "h2" when the client offers it; the server under test speaks nothing else.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
             unsigned int inLen, void*) {
  // ALPN lists are length-prefixed: the byte 2, then the two characters of "h2". The array is
  // static because the pointer handed back through `out` may point into it, and OpenSSL reads it
  // after this callback returns.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  // The return value has to be checked: without a common protocol the call still sets `selected`,
  // to a fallback that was not agreed on.
  if (SSL_select_next_proto(&selected, outLen, kH2, sizeof kH2, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// What the probe handler was given, by request target.
struct Seen {
  std::string method;
  std::vector<std::string> pieces;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t bodySize = 0;
  std::optional<std::uint64_t> declaredLength;
  bool bodyTooLarge = false;
  std::string peerAddress;
  std::string httpVersion;
};

// A TLS server on 127.0.0.1 (port 0) that hands every connection to a Session. One I/O thread,
// four workers.
class TestServer {
 public:
  // The first accept is queued before the I/O thread starts, and that thread starts last, when all
  // members exist and the TLS context is complete. Port 0 lets the system pick a free port, which
  // port() reports.
  TestServer(const TestCertificate& cert, SessionOptions options)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        options_(options) {
    tls_.use_certificate_chain_file(cert.cert());
    tls_.use_private_key_file(cert.key(), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &selectH2, nullptr);
    accept();
    ioThread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. The acceptor is closed on the I/O thread, where its handlers run, and its
  // pending accept then ends with an error and is not renewed. The sessions are told to stop next,
  // and only then is the work guard dropped, so that run() returns once the last session has
  // finished. The workers are joined last.
  ~TestServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    for (auto& s : sessions()) {
      s->shutdown();
    }
    work_.reset();
    // Sessions end by themselves after their GOAWAY (or the grace time).
    ioThread_.join();
    workers_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }
  // Returns a copy, so callers can walk the list and call into sessions without holding the mutex
  // while the I/O thread adds more.
  std::vector<std::shared_ptr<Session<TlsStream>>> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // Empty until a request with exactly this target, query included, has reached the handler. A
  // later request with the same target replaces the earlier record.
  std::optional<Seen> seen(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(target);
    return it == seen_.end() ? std::nullopt : std::optional<Seen>(it->second);
  }
  int maxRunning() const { return maxRunning_.load(); }

 private:
  // Takes one connection and then calls itself for the next; an error, such as the acceptor being
  // closed, ends the chain. The handshake is asynchronous, so a slow client does not hold up the
  // next accept. Each socket gets its own strand.
  void accept() {
    acceptor_.async_accept(
        asio::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
          if (ec) {
            return;
          }
          // Counted at the TCP accept, before the handshake, so a second connection shows up even
          // if its TLS setup fails.
          ++connections_;
          // Shared so that the stream outlives this handler while the handshake runs; afterwards
          // its contents are moved into the session.
          auto stream = std::make_shared<TlsStream>(std::move(socket), tls_);
          stream->async_handshake(
              asio::ssl::stream_base::server, [this, stream](boost::system::error_code hec) {
                if (hec) {
                  return;
                }
                auto s = std::make_shared<Session<TlsStream>>(
                    std::move(*stream), options_, [this](Request r) { return handle(r); },
                    workers_.get_executor());
                {
                  // The session is listed before it starts, so once a request has been seen, its
                  // session is already in sessions().
                  std::lock_guard lock(mutex_);
                  sessions_.push_back(s);
                }
                s->start();
              });
          accept();
        });
  }

  // /slow?ms=N sleeps; /headers answers with connection-specific header fields; every request is
  // recorded by its target and answered with its body size.
  Response handle(Request& r) {
    // Runs on several workers at once. The increment returns the new count, so this request is
    // included in it.
    const int running = ++running_;
    int seenMax = maxRunning_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seenMax`: if this thread has 3
    // and another stores 4 first, the loop sees 4 and stops, so the maximum never goes down.
    while (running > seenMax && !maxRunning_.compare_exchange_weak(seenMax, running)) {
    }
    {
      // Recorded before any sleep, so a test can tell that a slow request is under way. The lock
      // ends with this block; held through the sleep, it would make the workers run one at a time.
      std::lock_guard lock(mutex_);
      seen_[r.target] =
          Seen{r.method,         r.pathPieces,   r.rawQuery,    r.headers.fields(), r.body.size(),
               r.declaredLength, r.bodyTooLarge, r.peerAddress, r.httpVersion};
    }
    Response res;
    // There are two ways to be too large: the session flags a body that outgrew the limit without
    // a declared length, while a declared length is compared here. 2097152 passes and 2097153 gets
    // 413; a missing length counts as 0.
    if (r.bodyTooLarge || r.declaredLength.value_or(0) > kLimit) {
      res.status = 413;
    } else {
      if (!r.pathPieces.empty() && r.pathPieces[0] == "slow") {
        // Skips the three characters of "ms=", so "ms=300" sleeps 300 ms. A /slow target must have
        // this as the start of its query, as std::stoi throws when it finds no number.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.rawQuery.substr(3))));
      }
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.headers.set("X-Probe", "Yes");
      if (!r.pathPieces.empty() && r.pathPieces[0] == "headers") {
        // HTTP/2 does not allow these four connection-specific fields in a response. They are set
        // on purpose, so that a test can check that the session leaves them out.
        res.headers.set("Connection", "keep-alive");
        res.headers.set("Keep-Alive", "timeout=5");
        res.headers.set("Transfer-Encoding", "chunked");
        res.headers.set("Upgrade", "h2c");
      }
      res.body = "body of " + std::to_string(r.body.size()) + " bytes";
    }
    --running_;
    return res;
  }

  // Declared first and so destroyed last: the acceptor and the sessions below are tied to this
  // context and must go before it.
  asio::io_context io_;
  // Optional so that the destructor can release it early; while it is held, run() does not return
  // even when nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  SessionOptions options_;
  asio::thread_pool workers_{4};
  std::thread ioThread_;
  std::atomic<int> connections_{0};
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  // Guards `sessions_` and `seen_`, which the I/O thread, the workers and the test thread share.
  // The counters are atomic and need no lock.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Session<TlsStream>>> sessions_;
  std::map<std::string, Seen> seen_;
};

// One client exchange, as libcurl saw it.
struct Reply {
  long status = 0;
  long httpVersion = 0;
  std::vector<std::string> headerLines;
  std::string body;
  CURLcode result = CURLE_OK;

  // Compares the whole line and its case. Field names travel in lower case over HTTP/2, so a
  // header set as "X-Probe" is looked up as "x-probe: Yes".
  bool hasHeaderLine(std::string_view line) const {
    for (const auto& h : headerLines) {
      if (h == line) {
        return true;
      }
    }
    return false;
  }
  // Callers include the colon in the prefix, so that "connection:" does not match a longer name
  // that starts the same way.
  bool hasHeaderNamed(std::string_view prefix) const {
    for (const auto& h : headerLines) {
      if (h.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  }
};

struct ClientRequest {
  std::string target;
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool declareLength = true;  // false: the body is streamed without a content-length
};

ClientRequest request(std::string target, std::string method = "GET",
                      std::vector<std::string> headers = {},
                      std::optional<std::string> body = std::nullopt, bool declareLength = true) {
  return ClientRequest{std::move(target), std::move(method), std::move(headers), std::move(body),
                       declareLength};
}

// Runs `requests` at once over one multiplexed HTTP/2 connection with libcurl.
class Client {
 public:
  // Only the path of the certificate is kept, so the TestCertificate must outlive the client's
  // transfers.
  Client(const TestCertificate& cert, unsigned short port) : cert_(cert.cert()), port_(port) {}

  // Starts all transfers together, drives them until none is running, and returns the replies in
  // the order of the requests. Each call has its own multi handle and with it its own connection
  // pool, so two calls never share a connection.
  std::vector<Reply> run(const std::vector<ClientRequest>& requests) {
    struct Transfer {
      CURL* easy = nullptr;
      curl_slist* headers = nullptr;
      Reply reply;
      std::string upload;
      std::size_t uploaded = 0;
    };
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Held by pointer because libcurl keeps raw addresses into each Transfer for its callbacks;
    // these must stay valid while the vector grows.
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (const auto& req : requests) {
      auto t = std::make_unique<Transfer>();
      CURL* e = curl_easy_init();
      t->easy = e;
      const std::string url = "https://127.0.0.1:" + std::to_string(port_) + req.target;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(e, CURLOPT_CAINFO, cert_.c_str());
      // Makes a transfer wait to see whether the connection being set up can be multiplexed.
      // Without it the transfers could each open a connection of their own, and the tests that
      // expect exactly one would fail.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
      // NOBODY sends HEAD and also tells libcurl to expect no body. Setting only the method name
      // would leave it waiting for the bytes that content-length announces.
      if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      if (req.body) {
        t->upload = *req.body;
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        // UPLOAD alone would send PUT, so the wanted method is named here, including a GET, which
        // the branch above leaves unset.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.declareLength) {
          // When this is skipped, libcurl does not know the size and sends no content-length; the
          // end of the stream then marks the end of the body.
          curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
        }
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(
            e, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
              auto* tr = static_cast<Transfer*>(p);
              // Hands over what fits in the buffer or what is left, whichever is smaller. With 10
              // bytes left it returns 10, and on the next call 0, which tells libcurl that the
              // body is complete.
              const size_t len = std::min(size * n, tr->upload.size() - tr->uploaded);
              std::memcpy(buf, tr->upload.data() + tr->uploaded, len);
              tr->uploaded += len;
              return len;
            });
      }
      for (const auto& h : req.headers) {
        t->headers = curl_slist_append(t->headers, h.c_str());
      }
      // A name with nothing after the colon stops libcurl from adding that header itself, so no
      // upload pauses for a 100-continue answer.
      t->headers = curl_slist_append(t->headers, "Expect:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t->reply.body);
      curl_easy_setopt(
          e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
            static_cast<std::string*>(out)->append(p, size * n);
            // Any other count than the one received would make libcurl abort the transfer as a
            // write error.
            return size * n;
          });
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t->reply.headerLines);
      curl_easy_setopt(
          e, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
            std::string line(p, size * n);
            // The line ending is cut off so that tests can compare plain text. The status line is
            // stored as well, and the blank line that ends the headers is stored as an empty
            // string.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
              line.pop_back();
            }
            static_cast<std::vector<std::string>*>(out)->push_back(line);
            return size * n;
          });
      curl_multi_add_handle(multi, e);
      transfers.push_back(std::move(t));
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      if (running > 0) {
        // Sleeps until a socket is ready or 100 ms have passed, which keeps the loop from
        // spinning.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
      }
    }
    int left = 0;
    // A transfer's own result code comes only through these messages. They must be read before the
    // handles are removed below, since removal invalidates them.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      for (auto& t : transfers) {
        if (msg->msg == CURLMSG_DONE && t->easy == msg->easy_handle) {
          t->reply.result = msg->data.result;
        }
      }
    }
    std::vector<Reply> replies;
    for (auto& t : transfers) {
      // The status and version belong to the easy handle, so they are read before its cleanup. The
      // header list is freed after the handle, because libcurl uses the caller's list without
      // copying it.
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->reply.status);
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &t->reply.httpVersion);
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
      curl_slist_free_all(t->headers);
      replies.push_back(std::move(t->reply));
    }
    curl_multi_cleanup(multi);
    return replies;
  }

  Reply one(const ClientRequest& req) { return run({req}).front(); }

 private:
  std::string cert_;
  unsigned short port_;
};

// The certificate is made once and shared by the suite. `options_` is fresh for each test, as
// GoogleTest builds a new fixture object every time, so a changed limit does not carry over.
class H2SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new TestCertificate(); }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  SessionOptions options_;
  static TestCertificate* cert_;
};
TestCertificate* H2SessionTest::cert_ = nullptr;

TEST_F(H2SessionTest, StreamBecomesRequestAndResponseFollowsHttp2Rules) {
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  Reply r = client.one(request("/headers/a%20b/%2Fc?x=1&y=%20", "GET",
                               {"X-Custom: One", "Cookie: a=1", "Accept: application/json"}));

  ASSERT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
  EXPECT_EQ(r.httpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body of 0 bytes");
  EXPECT_TRUE(r.hasHeaderLine("x-probe: Yes"));
  EXPECT_TRUE(r.hasHeaderLine("content-type: text/plain; charset=utf-8"));
  // "body of 0 bytes" is 15 characters long. The probe sets no length, so this field comes from
  // the session.
  EXPECT_TRUE(r.hasHeaderLine("content-length: 15"));
  for (const char* name : {"connection:", "keep-alive:", "transfer-encoding:", "upgrade:"}) {
    EXPECT_FALSE(r.hasHeaderNamed(name)) << name;
  }

  auto seen = server.seen("/headers/a%20b/%2Fc?x=1&y=%20");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  // The path is split before it is decoded: "%2Fc" becomes the single piece "/c" instead of adding
  // a separator. The query stays encoded.
  EXPECT_EQ(seen->pieces, (std::vector<std::string>{"headers", "a b", "/c"}));
  EXPECT_EQ(seen->rawQuery, "x=1&y=%20");
  EXPECT_EQ(seen->peerAddress, "127.0.0.1");
  EXPECT_EQ(seen->httpVersion, "HTTP/2.0");
  Headers h;
  for (const auto& [n, v] : seen->headers) {
    h.add(n, v);
  }
  // Over HTTP/2 libcurl sends the host as the :authority pseudo-header, so this shows that the
  // session turns it into a Host field for the handler.
  EXPECT_EQ(h.get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(h.get("X-Custom"), "One");
  EXPECT_EQ(h.get("Cookie"), "a=1");
  EXPECT_EQ(h.get("Accept"), "application/json");
}

TEST_F(H2SessionTest, BodyLimitAnswers413AndKeepsTheConnection) {
  struct Case {
    std::size_t size;
    bool declared;
    long status;
  };
  // Sizes at the limit and one byte over it, each with and without a declared length, since the
  // two refusals take different paths.
  for (const Case c : {Case{kLimit, true, 200}, Case{kLimit + 1, true, 413},
                       Case{kLimit, false, 200}, Case{kLimit + 1, false, 413}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : " undeclared"));
    TestServer server(*cert_, options_);
    Client client(*cert_, server.port());
    // The upload and a plain GET after it share the connection.
    std::vector<Reply> replies = client.run(
        {request("/upload", "POST", {}, std::string(c.size, 'x'), c.declared), request("/after")});
    // A refusal must still be a complete HTTP exchange: a reset stream would show up here as a
    // libcurl error instead of a 413.
    ASSERT_EQ(replies[0].result, CURLE_OK) << curl_easy_strerror(replies[0].result);
    EXPECT_EQ(replies[0].status, c.status);
    auto seen = server.seen("/upload");
    ASSERT_TRUE(seen);
    // The flag is set only when the size was not announced. For a declared 2097153 bytes it stays
    // false, and the probe refuses by the length alone.
    EXPECT_EQ(seen->bodyTooLarge, c.status == 413 && !c.declared);
    EXPECT_EQ(seen->declaredLength,
              c.declared ? std::optional<std::uint64_t>(c.size) : std::nullopt);
    EXPECT_EQ(seen->bodySize, c.status == 413 ? 0 : c.size);
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(server.connections(), 1);
  }
}

// The probe ignores the method and builds the same body as for GET, so it is the session that has
// to keep the length and hold back the bytes.
TEST_F(H2SessionTest, HeadAnswersHeadersWithoutBody) {
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  Reply r = client.one(request("/version", "HEAD"));
  ASSERT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(server.seen("/version")->method, "HEAD");
  EXPECT_TRUE(r.hasHeaderLine("x-probe: Yes"));
  EXPECT_TRUE(r.hasHeaderLine("content-length: 15"));  // the length of the GET answer
  EXPECT_TRUE(r.body.empty());
}

TEST_F(H2SessionTest, ManyStreamsRunAtOnceOnOneConnection) {
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  std::vector<ClientRequest> requests;
  for (int i = 0; i < 24; ++i) {
    requests.push_back(request("/slow/" + std::to_string(i) + "?ms=300"));
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<Reply> replies = client.run(requests);
  const auto took = std::chrono::steady_clock::now() - start;
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body of 0 bytes");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.maxRunning(), 4);  // all four workers busy at once
  // One after another the requests would take 24 × 300 = 7200 ms. Four workers need six rounds,
  // about 1800 ms, so the bound of 3600 ms leaves room for a slow machine and still rules out
  // serial work.
  EXPECT_LT(took, 24 * 300ms / 2);
}

TEST_F(H2SessionTest, StreamsBeyondTheConnectionsShareOfWorkWaitTheirTurn) {
  // Has to be set before the server is built, because the server takes a copy of the options.
  options_.maxWorkInFlight = 2;
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  std::vector<ClientRequest> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(request("/slow/" + std::to_string(i) + "?ms=100"));
  }
  for (const Reply& r : client.run(requests)) {
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(server.maxRunning(), 2) << "four workers, but two of them at most for one connection";
}

TEST_F(H2SessionTest, IdleConnectionIsClosedButNotWhileARequestRuns) {
  options_.idleTimeout = 400ms;
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  // A request running longer than the idle time-out still gets its answer.
  EXPECT_EQ(client.one(request("/slow/x?ms=1000")).status, 200);

  // A silent client is sent GOAWAY and disconnected; s_client ends when the server closes.
  sys::PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // The sleeping process holds s_client's input open, so the client does not end for lack of
  // input. `$!` is the pid of s_client, the last command of the pipeline. The loop checks it 50
  // times, 0.1 s apart: exit code 0 means it ended by itself, 1 that it had to be killed.
  auto r = runner.runShell("sleep 10 | openssl s_client -quiet -alpn h2 -connect 127.0.0.1:" +
                           std::to_string(server.port()) + " >/dev/null 2>&1 & pid=$!; " +
                           "for i in $(seq 50); do kill -0 $pid 2>/dev/null || exit 0; " +
                           "sleep 0.1; done; kill $pid; exit 1");
  EXPECT_EQ(r, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(H2SessionTest, ShutdownSendsGoawayAndFinishesRunningStreams) {
  TestServer server(*cert_, options_);
  sys::StatusResult result;
  // nghttp blocks until its exchange is over, so it runs on its own thread. `result` is read only
  // after the join.
  std::thread client([&] {
    sys::PosixProcessRunner runner;
    result = runner.runStatus(
        "nghttp",
        {"-v", "-n", "https://127.0.0.1:" + std::to_string(server.port()) + "/slow/x?ms=800"}, "");
  });
  // Wait for the request to be under way, then stop the server's sessions.
  for (int i = 0; i < 100 && !server.seen("/slow/x?ms=800"); ++i) {
    // Waits at most 100 × 20 ms = 2 s. The probe records the request before its 800 ms sleep, so
    // the shutdown falls while the stream is still running.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server.sessions().size(), 1u);
  server.sessions()[0]->shutdown();
  client.join();
  EXPECT_NE(result.out.find("recv GOAWAY frame"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("error_code=NO_ERROR"), std::string::npos) << result.out;
  // The answer is finished about 800 ms after the request began, so a 200 here means the stream
  // outlived the shutdown call.
  EXPECT_NE(result.out.find(":status: 200"), std::string::npos) << result.out;
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The client can exit slightly before the server side has finished closing, so the state is
  // polled for up to 2 s.
  for (int i = 0; i < 100 && !server.sessions()[0]->closed(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(server.sessions()[0]->closed());
}

}  // namespace
}  // namespace agent::http::h2
