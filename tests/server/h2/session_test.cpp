// The HTTP/2 session against real clients (nghttp2's client side, nghttp, openssl s_client) over
// real TLS with a certificate made by the openssl tool. The request handler here is a probe that
// reports what it received, so the tests check the mapping between HTTP/2 streams and the agent's
// requests.
#include "server/h2/session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/header_text.hpp"
#include "support/certificate.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "support/watched_client.hpp"
#include "sys/process.hpp"

namespace agent::server::h2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

// 2 MiB, the largest body these tests expect to be accepted. handle() compares the declared length
// with it; a body without a declared length is measured by the session, so the session's own limit
// has to agree with this number for BodyLimitAnswers413AndKeepsTheConnection to pass.
constexpr std::size_t kLimit = 2097152;

// A temporary folder with a self-signed certificate for 127.0.0.1.
class TestCertificate {
 public:
  // dir_ is constructed before this body runs, so both paths already exist as names inside the
  // folder. The certificate is self-signed, which lets one file serve as the server's chain and as
  // the client's trust root.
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
  // ALPN wire format: a length byte, then the name without a terminating zero, so sizeof gives 3.
  // It is static because the selection may point into this array after the callback has returned.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  // The return value has to be checked: without a common protocol OpenSSL still sets `selected`,
  // to the client's first offer, which this server does not speak.
  if (SSL_select_next_proto(&selected, outLen, kH2, sizeof kH2, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // Fails the handshake, so the handler in accept() gets an error and no Session is made for
    // that client.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// What the probe handler was given, by request target.
struct Seen {
  // handle() fills this struct by position, so a field added or moved here must be matched in the
  // initializer there.
  std::string method;
  std::vector<std::string> pieces;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t bodySize = 0;
  // Empty when the request came without a content-length, which is different from a declared
  // length of 0.
  std::optional<std::uint64_t> declaredLength;
  // Set by the session, not by the probe. The body limit test expects it just for a body that
  // outgrew the limit without having declared its length.
  bool bodyTooLarge = false;
  std::string peerAddress;
  std::string httpVersion;
};

// How the test server's sessions get their answers: all from the workers, or (as the agent's
// cheap routes are) at once, inside the session's hand-out, for everything but /held and /slow.
enum class Answers { FromWorkers, AtOnce };

// A TLS server on 127.0.0.1 (port 0) that hands every connection to a Session. One I/O thread,
// four workers.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor already
  // listens when the constructor ends, so a client may connect at once. The options are copied, so
  // a test has to change them before it makes the server.
  TestServer(const TestCertificate& cert, SessionOptions options,
             Answers answers = Answers::FromWorkers)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        options_(options),
        answers_(answers) {
    tls_.use_certificate_chain_file(cert.cert());
    tls_.use_private_key_file(cert.key(), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &selectH2, nullptr);
    // The first accept is queued before the I/O thread starts, so nothing else touches the
    // acceptor yet; later accepts are queued from that thread.
    accept();
    ioThread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. The gate opens first, since a worker still waiting at it would never finish
  // and the joins below would hang. Then no new connections are taken, the known sessions are told
  // to stop, and both kinds of threads are waited for while the members they use still exist.
  ~TestServer() {
    gate_.open();
    // Closed on the I/O thread because accept() uses the acceptor there. The pending accept then
    // completes with an error, which ends the chain of accepts.
    asio::post(io_, [this] { acceptor_.close(); });
    for (auto& s : sessions()) {
      s->shutdown();
    }
    // Without the guard io_.run() returns as soon as no handler or pending operation is left; with
    // it the join below would wait forever.
    work_.reset();
    // Sessions end by themselves after their GOAWAY (or the grace time).
    ioThread_.join();
    workers_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, because the I/O thread appends to the list. The caller's
  // shared pointers keep the sessions alive while it looks at them.
  std::vector<std::shared_ptr<Session<TlsStream>>> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // A copy of the last request recorded for this exact target, query included. Empty means that
  // the handler never ran for it, which the shutdown test uses as proof that a refused stream was
  // not run.
  std::optional<Seen> seen(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(target);
    return it == seen_.end() ? std::nullopt : std::optional<Seen>(it->second);
  }
  int maxRunning() const { return maxRunning_.load(); }
  // Requests handed to the workers so far.
  int handedOut() const { return handedOut_.load(); }
  // Where /held requests wait; open when the server goes.
  agent::testing::Gate& gate() { return gate_; }

 private:
  void accept() {
    // Each socket gets a strand of its own as its executor, so the handlers of one connection run
    // one at a time.
    acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec,
                                                          tcp::socket socket) {
      // Also the way out when the destructor closes the acceptor: accept() is not called again.
      if (ec) {
        return;
      }
      ++connections_;
      auto stream = std::make_shared<TlsStream>(std::move(socket), tls_);
      // The handler holds the shared pointer, so the stream outlives the handshake. On success the
      // stream is moved out into the Session; on failure the last reference goes and the socket
      // with it.
      stream->async_handshake(
          asio::ssl::stream_base::server, [this, stream](boost::system::error_code hec) {
            if (hec) {
              return;
            }
            // The two handlers differ in type as well as in timing. The one for AtOnce takes a
            // callback that accepts a plain response, while the workers' one takes a StreamDone,
            // which also accepts std::nullopt for work that was never run.
            auto s = answers_ == Answers::AtOnce
                         ? std::make_shared<Session<TlsStream>>(
                               std::move(*stream), options_,
                               [this](http::Request r, lanes::GoneFlag,
                                      std::function<void(http::Response)> done) {
                                 submitMixed(std::move(r), std::move(done));
                               })
                         : std::make_shared<Session<TlsStream>>(
                               std::move(*stream), options_,
                               [this](http::Request r, lanes::GoneFlag gone, StreamDone done) {
                                 submitToWorkers(std::move(r), std::move(gone), std::move(done));
                               });
            {
              // Stored before start(), so a session is in sessions() by the time one of its
              // requests reaches the gate. The shutdown tests rely on that: they wait for the
              // gate, then pick the session to stop.
              std::lock_guard lock(mutex_);
              sessions_.push_back(s);
            }
            s->start();
          });
      // The next accept is queued while this handshake is still going on, so a slow client does
      // not hold up the others.
      accept();
    });
  }

  // Every request on the workers; one whose stream was reset before it started is not run, and
  // /unstarted is dropped as work is when the server stops before it starts.
  void submitToWorkers(http::Request r, lanes::GoneFlag gone, StreamDone done) {
    // Counted on hand-out, not when a worker picks the request up. Requests queued behind busy
    // workers therefore show up too, which is how a test can tell a session that keeps its share
    // from workers that are merely full.
    ++handedOut_;
    asio::post(workers_,
               [this, r = std::move(r), gone = std::move(gone), done = std::move(done)]() mutable {
                 // The flag may be null. Even a request whose stream is gone calls `done`, so each
                 // hand-out is paired with one answer.
                 if (gone && gone->load()) {
                   return done(http::Response{});
                 }
                 if (r.target == "/unstarted") {
                   // No response means that the work was dropped unrun; the tests expect the
                   // stream to be reset with REFUSED_STREAM.
                   return done(std::nullopt);
                 }
                 done(handle(r));
               });
  }

  void submitMixed(http::Request r, std::function<void(http::Response)> done) {
    // The empty check comes first because pathPieces[0] is read after it. `done` is called here
    // before the session's call to the handler has returned, so this mode exercises answers given
    // from inside the hand-out.
    if (r.pathPieces.empty() || (r.pathPieces[0] != "held" && r.pathPieces[0] != "slow")) {
      done(handle(r));
      return;
    }
    asio::post(workers_,
               [this, r = std::move(r), done = std::move(done)]() mutable { done(handle(r)); });
  }

  // /held waits at the gate; /slow?ms=N takes N ms; /headers answers with connection-specific
  // header fields; every request is recorded by its target and answered with its body size.
  http::Response handle(http::Request& r) {
    const int running = ++running_;
    int seenMax = maxRunning_.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seenMax:
    // with running 3 and seenMax 2, if another thread has just stored 4, the exchange fails,
    // seenMax becomes 4 and the loop ends without lowering it.
    while (running > seenMax && !maxRunning_.compare_exchange_weak(seenMax, running)) {
    }
    {
      // Recorded before any waiting, so seen() finds a request that is still held. The lock covers
      // just this block; kept across gate_.wait() it would stop the other workers from recording
      // theirs.
      std::lock_guard lock(mutex_);
      seen_[r.target] =
          Seen{r.method,         r.pathPieces,   r.rawQuery,    r.headers.fields(), r.body.size(),
               r.declaredLength, r.bodyTooLarge, r.peerAddress, r.httpVersion};
    }
    http::Response res;
    // Two ways to be too large: the session gave up on an undeclared body, or the declared length
    // is above the limit. A declared 2097152 passes and 2097153 gets 413. A missing length counts
    // as 0 here.
    if (r.bodyTooLarge || r.declaredLength.value_or(0) > kLimit) {
      res.status = 413;
    } else {
      if (!r.pathPieces.empty() && r.pathPieces[0] == "held") {
        gate_.wait();
      }
      if (!r.pathPieces.empty() && r.pathPieces[0] == "slow") {
        // Skips the three characters of "ms=", so "ms=1000" sleeps for 1000 ms. A /slow request
        // has to carry its query in exactly this form, since std::stoi throws on anything that is
        // not a number.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.rawQuery.substr(3))));
      }
      res.headers.set("Content-Type", "text/plain; charset=utf-8");
      res.headers.set("X-Probe", "Yes");
      // HTTP/2 forbids these fields in a response; they are set on purpose so that a test can
      // check that the session drops them.
      if (!r.pathPieces.empty() && r.pathPieces[0] == "headers") {
        res.headers.set("Connection", "keep-alive");
        res.headers.set("Keep-Alive", "timeout=5");
        res.headers.set("Transfer-Encoding", "chunked");
        res.headers.set("Upgrade", "h2c");
      }
      // For an empty request body this is "body of 0 bytes", 15 characters, the content-length
      // several tests look for.
      res.body = "body of " + std::to_string(r.body.size()) + " bytes";
    }
    --running_;
    return res;
  }

  asio::io_context io_;
  // Keeps io_.run() from returning while no connection is open. It is optional so that the
  // destructor can drop it before joining the I/O thread.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  SessionOptions options_;
  Answers answers_;
  // The tests count on four: ManyStreamsRunAtOnceOnOneConnection waits for four held requests, and
  // the tests of the work share use a limit of two, below it.
  asio::thread_pool workers_{4};
  std::thread ioThread_;
  std::atomic<int> connections_{0};
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  std::atomic<int> handedOut_{0};
  agent::testing::Gate gate_;
  // Guards sessions_ and seen_, which the I/O thread and the workers write while the test's thread
  // reads. The counters are atomics and need no lock.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Session<TlsStream>>> sessions_;
  std::map<std::string, Seen> seen_;
};

// One client exchange, as the client saw it.
struct Reply {
  // Stays 0 when no :status arrived, for instance when the stream was reset before an answer.
  long status = 0;
  bool overHttp2 = false;  // ALPN chose h2
  // Each as "name: value", in the order received and without :status. Names come in lower case
  // over HTTP/2 and the two lookups below compare exactly, so a test has to write them in lower
  // case.
  std::vector<std::string> headerLines;
  std::string body;
  std::string error;  // empty when the exchange completed

  bool hasHeaderLine(std::string_view line) const {
    for (const auto& h : headerLines) {
      if (h == line) {
        return true;
      }
    }
    return false;
  }
  // The colon belongs in the prefix: "upgrade:" matches that field alone, while "upgrade" would
  // also match longer names starting with it.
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
  std::vector<std::string> headers;  // "Name: value"
  // Empty sends no DATA at all; an empty string sends a body of zero bytes.
  std::optional<std::string> body;
  bool declareLength = true;  // false: the body is sent without a content-length
};

ClientRequest request(std::string target, std::string method = "GET",
                      std::vector<std::string> headers = {},
                      std::optional<std::string> body = std::nullopt, bool declareLength = true) {
  return ClientRequest{std::move(target), std::move(method), std::move(headers), std::move(body),
                       declareLength};
}

// Runs `requests` at once as streams of one HTTP/2 connection: nghttp2's client side over a
// blocking TLS socket that checks the server's certificate.
class Client {
 public:
  Client(const TestCertificate& cert, unsigned short port) : cert_(cert.cert()), port_(port) {}

  // Opens a new connection for each call and returns the replies in the order of the requests. The
  // vector is sized up front and never grows, because exchange() keeps pointers to its elements.
  std::vector<Reply> run(const std::vector<ClientRequest>& requests) {
    std::vector<Exchange> exchanges(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      exchanges[i].upload = requests[i].body.value_or("");
    }
    std::string failure = exchange(requests, exchanges);
    std::vector<Reply> replies;
    for (auto& e : exchanges) {
      // A stream the server reset keeps its own error. One still open when the loop ended gets the
      // connection's failure, so a broken connection shows up in each reply it cut short.
      if (!e.closed && e.reply.error.empty()) {
        e.reply.error = failure.empty() ? "stream not closed" : failure;
      }
      replies.push_back(std::move(e.reply));
    }
    return replies;
  }

  Reply one(const ClientRequest& req) { return run({req}).front(); }

  // A PING follows the requests: its answer tells that the server has read them all.
  void pingAfterRequests() { ping_ = true; }
  // What has arrived so far; thread-safe.
  bool sawGoaway() const { return goaway_.load(); }
  bool sawPingAnswer() const { return pingAnswered_.load(); }

 private:
  struct Exchange {
    Reply reply;
    std::string upload;
    std::size_t uploaded = 0;
    bool closed = false;
  };
  // What the nghttp2 callbacks get as their user pointer. The exchanges belong to run(); `open`
  // counts the streams not yet closed and decides when the loop in exchange() is done.
  struct State {
    Client* client = nullptr;
    SSL* ssl = nullptr;
    std::map<std::int32_t, Exchange*> streams;
    std::size_t open = 0;
  };

  // Null for a stream that is not one of the requests; the callbacks then ignore the event.
  static Exchange* find(State& st, std::int32_t id) {
    auto it = st.streams.find(id);
    return it == st.streams.end() ? nullptr : it->second;
  }

  // Does one whole connection, from connect to the last stream's close. Returns an empty string on
  // success, otherwise the reason the connection stopped; resets of single streams are not
  // failures here but go into their replies.
  std::string exchange(const std::vector<ClientRequest>& requests,
                       std::vector<Exchange>& exchanges) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) {
      return "connect: " + ec.message();
    }
    // A server that falls silent makes SSL_read fail after 20 seconds, so a test ends with
    // "connection ended" instead of hanging.
    timeval timeout{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // The test certificate is the sole trust root loaded. With SSL_VERIFY_PEER, a server showing
    // another one makes SSL_connect fail.
    SSL_CTX_load_verify_locations(ctx.get(), cert_.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
    // Declared after the socket, so it is freed before the socket closes. SSL_set_fd does not take
    // the descriptor over: the socket still owns it.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), socket.native_handle());
    if (SSL_connect(ssl.get()) != 1) {
      return "TLS handshake failed";
    }
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    // The name points into OpenSSL's memory and has no terminating zero, hence the comparison by
    // length. The length is 0 when the server chose nothing.
    SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLength);
    const bool h2 = alpnLength == 2 && std::memcmp(alpn, "h2", 2) == 0;

    State st;
    st.client = this;
    st.ssl = ssl.get();
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(
        callbacks,
        +[](nghttp2_session*, const uint8_t* data, size_t length, int, void* user) -> ssize_t {
          // The socket blocks, so a positive result is progress and anything else is a real
          // failure, which nghttp2_session_send then returns to the loop.
          int n = SSL_write(static_cast<State*>(user)->ssl, data, static_cast<int>(length));
          return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        +[](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
            const uint8_t* value, size_t valueLength, uint8_t, void* user) -> int {
          Exchange* e = find(*static_cast<State*>(user), frame->hd.stream_id);
          if (e == nullptr) {
            return 0;
          }
          std::string_view n(reinterpret_cast<const char*>(name), nameLength);
          std::string_view v(reinterpret_cast<const char*>(value), valueLength);
          if (n == ":status") {
            e->reply.status = std::stol(std::string(v));
          } else {
            e->reply.headerLines.push_back(std::string(n) + ": " + std::string(v));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        +[](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
            void* user) -> int {
          if (Exchange* e = find(*static_cast<State*>(user), id)) {
            e->reply.body.append(reinterpret_cast<const char*>(data), length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, +[](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
          Client& c = *static_cast<State*>(user)->client;
          if (frame->hd.type == NGHTTP2_GOAWAY) {
            c.goaway_ = true;
          } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
            c.pingAnswered_ = true;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, int32_t id, uint32_t errorCode, void* user) -> int {
          auto& state = *static_cast<State*>(user);
          if (Exchange* e = find(state, id)) {
            e->closed = true;
            // A normal end also arrives here, with NO_ERROR, and must leave the error empty.
            if (errorCode != NGHTTP2_NO_ERROR) {
              e->reply.error = std::string("stream reset: ") + nghttp2_http2_strerror(errorCode);
            }
            // Done just for streams found in the map, so the count matches the increments made on
            // submitting.
            --state.open;
          }
          return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, &st);
    // The session has copied the callbacks, so they can go right away.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& req = requests[i];
      exchanges[i].reply.overHttp2 = h2;
      // The pseudo-header fields come first because HTTP/2 requires them before the regular ones.
      std::vector<std::pair<std::string, std::string>> fields = {{":method", req.method},
                                                                 {":scheme", "https"},
                                                                 {":authority", authority},
                                                                 {":path", req.target}};
      for (const auto& h : req.headers) {
        // Each entry must hold a colon. "X-Custom: One" becomes the name x-custom and the value
        // One; "Cookie: " becomes cookie with an empty value.
        auto colon = h.find(':');
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        fields.emplace_back(name,
                            std::string(http::trimOws(std::string_view(h).substr(colon + 1))));
      }
      if (req.body && req.declareLength) {
        fields.emplace_back("content-length", std::to_string(req.body->size()));
      }
      std::vector<nghttp2_nv> nv;
      for (auto& [n, v] : fields) {
        // These entries point into `fields`. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and
        // values on submit, so `fields` may go at the end of this round.
        nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                      n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider provider{};
      // The provider itself is copied on submit, but the exchange it points to is read while the
      // body is sent, after this loop has ended; it lives in run()'s vector.
      provider.source.ptr = &exchanges[i];
      provider.read_callback = +[](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                   uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
        auto* e = static_cast<Exchange*>(source->ptr);
        // Hands out the next piece of the upload. Asked for 16384 bytes at a time, a body of
        // 2097153 takes 128 full pieces and a last one of a single byte.
        const std::size_t n = std::min(length, e->upload.size() - e->uploaded);
        std::memcpy(buf, e->upload.data() + e->uploaded, n);
        e->uploaded += n;
        // The end is flagged together with the last bytes. An empty body gets the flag on the
        // first call, with 0 bytes.
        if (e->uploaded == e->upload.size()) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
      };
      std::int32_t id = nghttp2_submit_request(session, nullptr, nv.data(), nv.size(),
                                               req.body ? &provider : nullptr, nullptr);
      // Submitting just queues the request, so the stream is in the map before anything is sent
      // and no callback can miss it. Client stream ids are odd and ascend, so the streams open in
      // the order of the requests.
      st.streams[id] = &exchanges[i];
      ++st.open;
    }

    std::string failure;
    std::vector<uint8_t> buffer(16384);
    bool pinged = !ping_;
    while (st.open > 0) {
      // Writes all that flow control allows at this moment. A large upload stops when the window
      // is used up and goes on in a later round, once the read below has brought a window update.
      if (nghttp2_session_send(session) != 0) {
        failure = "send failed";
        break;
      }
      if (!pinged) {
        // Sent now, behind the requests (nghttp2 sends a PING queued with them first).
        pinged = true;
        nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
        // Goes back to send the PING before reading; otherwise the read could block with the PING
        // still queued, as when all answers wait at the gate.
        continue;
      }
      // Sending can close the last stream too, when its answer was complete before its upload. A
      // read would then wait for bytes that need not come.
      if (st.open == 0) {
        break;
      }
      int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        failure = "connection ended";
        break;
      }
      if (nghttp2_session_mem_recv(session, buffer.data(), static_cast<size_t>(n)) < 0) {
        failure = "protocol error";
        break;
      }
    }
    nghttp2_session_del(session);
    return failure;
  }

  std::string cert_;
  unsigned short port_;
  bool ping_ = false;
  // Set on the thread that is inside run() and polled from the test's thread, hence atomic.
  // Neither flag is cleared between calls of run().
  std::atomic<bool> goaway_{false};
  std::atomic<bool> pingAnswered_{false};
};

class H2SessionTest : public ::testing::Test {
 protected:
  // One certificate serves the whole suite, so the openssl tool runs once and not for each test.
  static void SetUpTestSuite() { cert_ = new TestCertificate(); }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  // GoogleTest makes a new fixture for each test, so a changed option does not leak into the next
  // one.
  SessionOptions options_;
  static TestCertificate* cert_;
};
TestCertificate* H2SessionTest::cert_ = nullptr;

TEST_F(H2SessionTest, StreamBecomesRequestAndResponseFollowsHttp2Rules) {
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  Reply r = client.one(request("/headers/a%20b/%2Fc?x=1&y=%20", "GET",
                               {"X-Custom: One", "Cookie: a=1", "Accept: application/json"}));

  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.overHttp2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body of 0 bytes");
  EXPECT_TRUE(r.hasHeaderLine("x-probe: Yes"));
  EXPECT_TRUE(r.hasHeaderLine("content-type: text/plain; charset=utf-8"));
  EXPECT_TRUE(r.hasHeaderLine("content-length: 15"));
  for (const char* name : {"connection:", "keep-alive:", "transfer-encoding:", "upgrade:"}) {
    EXPECT_FALSE(r.hasHeaderNamed(name)) << name;
  }

  auto seen = server.seen("/headers/a%20b/%2Fc?x=1&y=%20");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  // The path is split before it is decoded: %2F becomes a slash inside the last piece and does not
  // start another one.
  EXPECT_EQ(seen->pieces, (std::vector<std::string>{"headers", "a b", "/c"}));
  EXPECT_EQ(seen->rawQuery, "x=1&y=%20");
  EXPECT_EQ(seen->peerAddress, "127.0.0.1");
  EXPECT_EQ(seen->httpVersion, "HTTP/2.0");
  http::Headers h;
  for (const auto& [n, v] : seen->headers) {
    h.add(n, v);
  }
  EXPECT_EQ(h.get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(h.get("X-Custom"), "One");
  EXPECT_EQ(h.get("Cookie"), "a=1");
  EXPECT_EQ(h.get("Accept"), "application/json");
}

TEST_F(H2SessionTest, HostAndCookieFieldsAreMerged) {
  struct Case {
    std::vector<std::string> fields;
    std::string host;  // empty: :authority
    std::optional<std::string> cookie;
  };
  const std::vector<Case> cases = {
      {{"Cookie: a=1", "X-Other: 2", "Cookie: b=2", "Cookie: c=3"}, "", "a=1; b=2; c=3"},
      {{"Host: elsewhere.example"}, "", std::nullopt},  // :authority stands for Host
      {{"Cookie: "}, "", ""},
  };
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string target = "/fields/" + std::to_string(i);
    ASSERT_EQ(client.one(request(target, "GET", cases[i].fields)).status, 200);
    auto seen = server.seen(target);
    ASSERT_TRUE(seen);
    http::Headers h;
    // Counted apart from the lookup, because get() alone would not show a second Host field next
    // to the one made from :authority.
    std::size_t hosts = 0;
    for (const auto& [n, v] : seen->headers) {
      h.add(n, v);
      hosts += http::equalsIgnoringCase(n, "host") ? 1 : 0;
    }
    EXPECT_EQ(hosts, 1u);
    EXPECT_EQ(h.get("Host"),
              cases[i].host.empty() ? "127.0.0.1:" + std::to_string(server.port()) : cases[i].host);
    // Compares optionals, so a request without cookies (nullopt) is told apart from one with an
    // empty Cookie field.
    EXPECT_EQ(h.get("Cookie"), cases[i].cookie);
  }
}

TEST_F(H2SessionTest, AnswersGivenAtOnceAndFromWorkersShareTheConnection) {
  options_.maxWorkInFlight = 2;
  TestServer server(*cert_, options_, Answers::AtOnce);
  Client client(*cert_, server.port());
  std::vector<ClientRequest> requests;
  // Ten of each kind: i % 3 == 0 waits at the gate on a worker, 1 is a GET and 2 a HEAD, both
  // answered inside the hand-out. With a share of two, the held ones also have to take turns.
  for (int i = 0; i < 30; ++i) {
    requests.push_back(i % 3 == 0
                           ? request("/held/" + std::to_string(i))
                           : request("/quick/" + std::to_string(i), i % 3 == 1 ? "GET" : "HEAD"));
  }
  // The workers' answers come once two are held: those given at once before them are out.
  bool bothHeld = false;
  // Needs its own thread because client.run() blocks until all streams are closed. The gate is
  // opened even if the wait failed, so the test ends with a failed expectation and not with a
  // hang.
  std::thread opener([&] {
    bothHeld = server.gate().waitForWaiters(2);
    server.gate().open();
  });
  std::vector<Reply> replies = client.run(requests);
  opener.join();
  EXPECT_TRUE(bothHeld);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(requests[i].target);
    ASSERT_EQ(replies[i].error, "");
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].body, requests[i].method == "HEAD" ? "" : "body of 0 bytes");
    EXPECT_TRUE(replies[i].hasHeaderLine("content-length: 15"));
    EXPECT_TRUE(server.seen(requests[i].target));
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(H2SessionTest, BodyLimitAnswers413AndKeepsTheConnection) {
  struct Case {
    std::size_t size;
    bool declared;
    long status;
  };
  for (const Case c : {Case{kLimit, true, 200}, Case{kLimit + 1, true, 413},
                       Case{kLimit, false, 200}, Case{kLimit + 1, false, 413}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared" : " undeclared"));
    // A new server for each case, so the record of /upload and the count of connections start
    // afresh.
    TestServer server(*cert_, options_);
    Client client(*cert_, server.port());
    // The upload and a plain GET after it share the connection.
    std::vector<Reply> replies = client.run(
        {request("/upload", "POST", {}, std::string(c.size, 'x'), c.declared), request("/after")});
    ASSERT_EQ(replies[0].error, "");
    EXPECT_EQ(replies[0].status, c.status);
    auto seen = server.seen("/upload");
    ASSERT_TRUE(seen);
    // The two refusals come by different ways: with a declared length the handler compares the
    // number, without one the session reports that the body outgrew the limit.
    EXPECT_EQ(seen->bodyTooLarge, c.status == 413 && !c.declared);
    EXPECT_EQ(seen->declaredLength,
              c.declared ? std::optional<std::uint64_t>(c.size) : std::nullopt);
    // Neither refusal passes a part of the body on: the handler sees 0 bytes in both.
    EXPECT_EQ(seen->bodySize, c.status == 413 ? 0 : c.size);
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST_F(H2SessionTest, HeadAnswersHeadersWithoutBody) {
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  Reply r = client.one(request("/version", "HEAD"));
  ASSERT_EQ(r.error, "");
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
    requests.push_back(request("/held/" + std::to_string(i)));
  }
  // The gate opens once all four workers hold a request of the connection at once.
  bool allFour = false;
  // Like the opener above, it runs beside the blocking client and always opens the gate. The first
  // four requests fill the workers while the other 20 wait.
  std::thread opener([&] {
    allFour = server.gate().waitForWaiters(4);
    server.gate().open();
  });
  std::vector<Reply> replies = client.run(requests);
  opener.join();
  EXPECT_TRUE(allFour) << "the workers did not run four streams at once";
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body of 0 bytes");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.maxRunning(), 4);  // all four workers busy at once
}

TEST_F(H2SessionTest, StreamsBeyondTheConnectionsShareOfWorkWaitTheirTurn) {
  options_.maxWorkInFlight = 2;
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  client.pingAfterRequests();
  std::vector<ClientRequest> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(request("/held/" + std::to_string(i)));
  }
  std::vector<Reply> replies;
  std::thread run([&] { replies = client.run(requests); });
  // Once the PING behind the six is answered the server has read them all: two are handed out
  // (and held), the others wait.
  const bool read = server.gate().waitForWaiters(2) &&
                    agent::testing::eventually([&] { return client.sawPingAnswer(); }, 10s);
  // Read while the gate is still closed. Once it opens, finished requests make room for the
  // waiting ones and the count goes up to 6.
  const int handedOut = server.handedOut();
  server.gate().open();
  run.join();
  // The assertions wait until the thread is joined: a fatal one returns from the test, and
  // destroying a joinable std::thread ends the program.
  ASSERT_TRUE(read);
  EXPECT_EQ(handedOut, 2) << "four workers, but two of them at most for one connection";
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(server.maxRunning(), 2) << "four workers, but two of them at most for one connection";
}

TEST_F(H2SessionTest, IdleConnectionIsClosedButNotWhileARequestRuns) {
  // Well below the 1000 ms of the /slow request, so that request outlasts the time-out, and far
  // below the 5 seconds the silent client is watched for.
  options_.idleTimeout = 400ms;
  TestServer server(*cert_, options_);
  Client client(*cert_, server.port());
  // A request running longer than the idle time-out still gets its answer.
  EXPECT_EQ(client.one(request("/slow/x?ms=1000")).status, 200);

  // A silent client is sent GOAWAY and disconnected; s_client ends when the server closes.
  sys::PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // `sleep 10` holds the client's input open, so the client does not end for lack of it during the
  // check. $! is the pid of s_client, the last command of the pipeline. The loop looks up to 50
  // times, 0.1 s apart: it exits with 0 once the process is gone, and after about 5 s kills it and
  // exits with 1.
  auto r = runner.runShell("sleep 10 | openssl s_client -quiet -alpn h2 -connect 127.0.0.1:" +
                           std::to_string(server.port()) + " >/dev/null 2>&1 & pid=$!; " +
                           "for i in $(seq 50); do kill -0 $pid 2>/dev/null || exit 0; " +
                           "sleep 0.1; done; kill $pid; exit 1");
  EXPECT_EQ(r, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(H2SessionTest, ShutdownSendsGoawayAndFinishesRunningStreams) {
  TestServer server(*cert_, options_);
  agent::testing::WatchedClient client(
      "nghttp -v -n https://127.0.0.1:" + std::to_string(server.port()) + "/held/x");
  // Once the request is under way, the stop; the request is held until the client has seen the
  // GOAWAY.
  const bool started = server.gate().waitForWaiters(1);
  const auto sessions = server.sessions();
  // Checked with an if and not an assertion, since a return here would skip opening the gate and
  // joining the client. The assertions follow once both are done.
  if (started && sessions.size() == 1) {
    sessions[0]->shutdown();
  }
  const bool goaway = started && client.waitFor("recv GOAWAY frame");
  // Opened whether or not the GOAWAY was seen, so the held request can finish and join() returns.
  server.gate().open();
  const int exitCode = client.join();
  const std::string out = client.out();
  ASSERT_TRUE(started) << out << client.err();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(goaway) << out;
  EXPECT_NE(out.find("error_code=NO_ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_EQ(exitCode, 0) << out << client.err();
  // The session closes on its own threads after the last answer, perhaps a little later than the
  // client's exit, hence the polling.
  EXPECT_TRUE(agent::testing::eventually([&] { return sessions[0]->closed(); }, 2s));
}

TEST_F(H2SessionTest, ShutdownRefusesStreamsNotHandedOutAndAnswersThoseRunning) {
  // Built just as the client's stream-close callback builds it, so the replies can be compared by
  // the whole text.
  const std::string refused =
      std::string("stream reset: ") + nghttp2_http2_strerror(NGHTTP2_REFUSED_STREAM);
  options_.maxWorkInFlight = 2;
  TestServer server(*cert_, options_);
  // Used for two runs and so for two connections: the first makes sessions[0], the second the one
  // at the back.
  Client client(*cert_, server.port());
  // Work dropped before it started: its stream is refused, the connection goes on.
  std::vector<Reply> first = client.run({request("/unstarted"), request("/version")});
  EXPECT_EQ(first[0].error, refused);
  EXPECT_EQ(first[1].status, 200);

  std::vector<ClientRequest> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(request("/held/" + std::to_string(i)));
  }
  std::vector<Reply> replies;
  std::thread run([&] { replies = client.run(requests); });
  // Two are running (the connection's share), four wait their turn: then the stop. The two are
  // held until the client has seen the GOAWAY.
  const bool running = server.gate().waitForWaiters(2);
  const auto sessions = server.sessions();
  // Two sessions are expected, as the server also keeps the finished one in its list; the one to
  // stop is the last.
  if (running && sessions.size() == 2) {
    sessions.back()->shutdown();
  }
  const bool goaway =
      running && agent::testing::eventually([&] { return client.sawGoaway(); }, 10s);
  server.gate().open();
  run.join();
  ASSERT_TRUE(running);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(goaway);
  ASSERT_EQ(replies.size(), 6u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Streams are handed out in the order they were opened, so the first two hold the share of
    // work and the other four are still waiting when the stop comes.
    if (i < 2) {
      EXPECT_EQ(replies[i].error, "") << i;
      EXPECT_EQ(replies[i].status, 200) << i;
    } else {
      EXPECT_EQ(replies[i].error, refused) << i;
      // REFUSED_STREAM promises the client that the request was not processed and may be sent
      // again, so the handler must have no record of it.
      EXPECT_FALSE(server.seen(requests[i].target)) << i << " was run";
    }
  }
  EXPECT_TRUE(agent::testing::eventually([&] { return sessions.back()->closed(); }, 2s));
}

}  // namespace
}  // namespace agent::server::h2
