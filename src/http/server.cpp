#include "http/server.hpp"

#include <openssl/ssl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "context/agent_ctx.hpp"
#include "http/h2/server_h2.hpp"
#include "http/session.hpp"
#include "sys/memory.hpp"

namespace agent::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::chrono::seconds kShutdownTimeout{5};
// How long the server must have had no connection before it gives free heap memory back.
constexpr std::chrono::milliseconds kIdleTrimDelay{300};
// TLS 1.2 gets only forward-secret AEAD suites; TLS 1.3 keeps OpenSSL's defaults (all AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The cores this process may run on: its CPU affinity, which is smaller than the machine's core
// count when the service is confined to some of them (hardware_concurrency counts them all).
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned defaultCount(unsigned asked, unsigned perCore, unsigned minimum) {
  if (asked > 0) {
    return asked;
  }
  unsigned cores = usableCores();
  return std::max(minimum, cores * perCore);
}

// Failures that say only that a client went away, timed out or spoke nonsense: not worth a log
// line. Everything else that ends a connection is reported through onServerException.
bool worthReporting(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
      ec == net::error::not_connected || ec == net::error::timed_out ||
      ec == net::error::connection_aborted || ec == net::error::bad_descriptor ||
      ec == beast::error::timeout || ec == net::ssl::error::stream_truncated) {
    return false;
  }
  if (ec.category() ==
          bhttp::make_error_code(bhttp::error::end_of_stream).category() ||  // beast http category
      ec.category() == net::error::get_ssl_category()) {
    return false;
  }
  return true;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string peerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// A "Date" header value, formatted once per second on each thread (no lock on the hot path).
const std::string& dateHeader() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = httpDate(now);
  }
  return text;
}

class Server;

// Held for as long as a connection lives, over HTTP/1.1 or HTTP/2: the server counts them.
class LiveConnection {
 public:
  explicit LiveConnection(Server& server);
  ~LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

 private:
  Server& server_;
};

// One accepted connection. Every member runs on the connection's strand, except the handler
// itself, which runs on the worker pool.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket);
  void start();
  // Closes the socket at once; only called while no I/O thread runs.
  void forceClose() {
    beast::error_code ec;
    if (tls_) {
      beast::get_lowest_layer(*tls_).socket().close(ec);
    } else {
      tcp_.socket().close(ec);
    }
  }

 private:
  void onDetect(beast::error_code ec, bool isTls);
  void onHandshake(beast::error_code ec, std::size_t used);
  void readHeader();
  void onHeader(beast::error_code ec, std::size_t);
  void readBody();
  void onBody(beast::error_code ec, std::size_t);
  void serve(Request request, bool closeAfter);
  void write(Response response);
  void onWrite(bool close, beast::error_code ec, std::size_t);
  void closeTls();
  void fail(beast::error_code ec);
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : tcp_; }

  Server& server_;
  std::shared_ptr<LiveConnection> live_;
  beast::tcp_stream tcp_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> headerParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::string peer_;
  bool head_ = false;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
};

class Server final : public context::WebServerThread, public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOptions options, std::unique_ptr<RequestPath> path)
      : options_(std::move(options)),
        path_(std::move(path)),
        threadId_(std::this_thread::get_id()) {}

  ~Server() override { stop(); }

  // Binds, serves and returns when stopped; throws when the server cannot start.
  void run();
  void stop() override;
  std::thread::id threadId() const override { return threadId_; }

  net::io_context& io() { return io_; }
  ssl::context& tls() { return *tls_; }
  const ServerOptions& options() const { return options_; }
  const RequestPath& path() const { return *path_; }
  net::thread_pool& workers() { return *workers_; }
  void track(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(connectionsMutex_);
    std::erase_if(connections_, [](const auto& w) { return w.expired(); });
    connections_.push_back(c);
  }
  void report(std::string_view what) { onServerException(path_->logger(), what); }
  h2::SessionRegistry& h2Sessions() { return h2Sessions_; }

  void connectionOpened() { ++liveConnections_; }
  // When the last connection has gone and none came for kIdleTrimDelay, the memory the load left
  // free in the heap goes back to the system (on a worker: it takes a few milliseconds).
  void connectionClosed() {
    if (--liveConnections_ == 0 && !stopping_) {
      net::post(trimStrand_, [this] {
        trimTimer_.expires_after(kIdleTrimDelay);
        trimTimer_.async_wait([this](beast::error_code ec) {
          if (!ec && liveConnections_ == 0) {
            net::post(*workers_, [] { sys::releaseFreeMemory(); });
          }
        });
      });
    }
  }

 private:
  void setUpTls();
  void bind();
  void accept();
  void shutDown();

  // Declared before io_: connections that io_'s queued handlers own count themselves out when
  // they go with it.
  std::atomic<unsigned> liveConnections_{0};
  std::atomic<bool> stopping_{false};
  // io_ comes before everything else so that it is destroyed after it: the connections its
  // queued handlers own go with it and must still find everything else alive.
  net::io_context io_;
  ServerOptions options_;
  std::unique_ptr<RequestPath> path_;
  std::thread::id threadId_;
  std::optional<ssl::context> tls_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::thread_pool> workers_;
  std::vector<std::thread> ioThreads_;
  std::mutex connectionsMutex_;
  std::list<std::weak_ptr<Connection>> connections_;

  std::string alpnWire_;  // the offered protocols in ALPN wire form

  net::strand<net::io_context::executor_type> trimStrand_{io_.get_executor()};
  net::steady_timer trimTimer_{trimStrand_};

  // HTTP/2 connections, told to go away on stop.
  h2::SessionRegistry h2Sessions_;

  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  bool stopRequested_ = false;
  bool finished_ = false;
};

// ---- Connection -------------------------------------------------------------------------------

LiveConnection::LiveConnection(Server& server) : server_(server) { server_.connectionOpened(); }
LiveConnection::~LiveConnection() { server_.connectionClosed(); }

Connection::Connection(Server& server, tcp::socket socket)
    : server_(server), live_(std::make_shared<LiveConnection>(server)), tcp_(std::move(socket)) {
  beast::error_code ec;
  auto ep = tcp_.socket().remote_endpoint(ec);
  if (!ec) {
    peer_ = peerText(ep);
  }
}

void Connection::start() {
  net::dispatch(tcp_.get_executor(), [self = shared_from_this()] {
    self->tcp_.expires_after(self->server_.options().idleTimeout);
    beast::async_detect_ssl(self->tcp_, self->buffer_,
                            beast::bind_front_handler(&Connection::onDetect, self));
  });
}

void Connection::onDetect(beast::error_code ec, bool isTls) {
  if (ec) {
    return fail(ec);
  }
  if (!isTls) {
    // Plain HTTP on the TLS port: the fixed refusal, then close.
    net::async_write(tcp_, net::buffer(kPlainHttpRefusal),
                     [self = shared_from_this()](beast::error_code, std::size_t) {
                       beast::error_code ignored;
                       self->tcp_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       self->tcp_.close();
                     });
    return;
  }
  tls_.emplace(std::move(tcp_), server_.tls());
  lowest().expires_after(server_.options().idleTimeout);
  tls_->async_handshake(ssl::stream_base::server, buffer_.data(),
                        beast::bind_front_handler(&Connection::onHandshake, shared_from_this()));
}

void Connection::onHandshake(beast::error_code ec, std::size_t used) {
  if (ec) {
    return fail(ec);
  }
  buffer_.consume(used);
  // HTTP/2 when ALPN chose "h2": the TLS stream moves to an HTTP/2 session, which runs each
  // stream's request through the same request path on the worker pool and adds the same
  // "Server" and "Date" fields as write() below.
  if (h2::alpnChoseH2(tls_->native_handle())) {
    // The handler lives as long as the session: it carries the connection's count.
    auto handler = [&server = server_, live = live_](Request request) {
      Response response = server.path().handle(std::move(request));
      response.headers.set("Server", "agent");
      response.headers.set("Date", dateHeader());
      return response;
    };
    auto answersInline = [&server = server_](const Request& request) {
      return server.path().answersInline(request);
    };
    h2::serveHttp2(std::move(*tls_), std::move(handler), server_.workers().get_executor(),
                   server_.options().idleTimeout, server_.h2Sessions(), std::move(answersInline));
    return;
  }
  readHeader();
}

void Connection::readHeader() {
  headerParser_.emplace();
  headerParser_->header_limit(kHeaderLimit);
  // The body limit is applied once the header is known: a declared length over it is answered
  // 413 without reading the body, not refused as a malformed request. (No boost::none here: Beast
  // 1.74 compares a length with an empty limit as greater.)
  headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_.reset();
  response_.reset();
  lowest().expires_after(server_.options().idleTimeout);
  bhttp::async_read_header(*tls_, buffer_, *headerParser_,
                           beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
}

void Connection::onHeader(beast::error_code ec, std::size_t) {
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      // A malformed request: a plain 400 and the end of the connection.
      Response bad;
      bad.status = 400;
      bad.headers.set("Content-Type", kTextContentType);
      bad.body = "Bad Request";
      closeAfter_ = true;
      head_ = false;
      keepAlive_ = false;
      return write(std::move(bad));
    }
    return fail(ec);
  }
  auto& header = headerParser_->get();
  auto declared = headerParser_->content_length();
  if (declared && *declared > kMaxRequestBodyLength) {
    // Not read at all: answered 413 by the handler runner, and the connection closes since the
    // unread body still stands between this request and the next.
    Request request;
    request.declaredLength = *declared;
    serve(std::move(request), true);
    return;
  }
  auto expect = header[bhttp::field::expect];
  if (beast::iequals(expect, "100-continue") && !headerParser_->is_done()) {
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    lowest().expires_after(server_.options().idleTimeout);
    net::async_write(*tls_, net::buffer(*cont),
                     [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                       if (wec) {
                         return self->fail(wec);
                       }
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Connection::readBody() {
  parser_.emplace(std::move(*headerParser_));
  headerParser_.reset();
  parser_->body_limit(kMaxRequestBodyLength);
  lowest().expires_after(server_.options().idleTimeout);
  bhttp::async_read(*tls_, buffer_, *parser_,
                    beast::bind_front_handler(&Connection::onBody, shared_from_this()));
}

void Connection::onBody(beast::error_code ec, std::size_t) {
  bool tooLarge = ec == bhttp::error::body_limit;
  if (ec && !tooLarge) {
    return fail(ec);
  }
  auto& m = parser_->get();
  Request request;
  request.method = std::string(m.method_string());
  request.target = std::string(m.target());
  for (const auto& f : m) {
    request.headers.add(sv(f.name_string()), sv(f.value()));
  }
  if (auto len = parser_->content_length()) {
    request.declaredLength = *len;
  }
  if (tooLarge) {
    request.bodyTooLarge = true;  // a chunked body over the limit
  } else {
    request.body = std::move(m.body());
  }
  request.httpVersion = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  splitRequestTarget(request);
  serve(std::move(request), tooLarge || !m.keep_alive());
}

void Connection::serve(Request request, bool closeAfter) {
  request.secure = true;
  request.peerAddress = peer_;
  if (request.httpVersion.empty()) {
    request.httpVersion = "HTTP/1.1";
  }
  if (request.method.empty() && headerParser_) {
    // A request refused before its body was read: take what the header says.
    auto& h = headerParser_->get();
    request.method = std::string(h.method_string());
    request.target = std::string(h.target());
    for (const auto& f : h) {
      request.headers.add(sv(f.name_string()), sv(f.value()));
    }
    request.httpVersion = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    splitRequestTarget(request);
  }
  head_ = request.method == "HEAD";
  closeAfter_ = closeAfter;
  keepAlive_ = !closeAfter;
  if (server_.path().answersInline(request)) {
    // Nothing here blocks: answered on this I/O thread, without the trip to the worker pool.
    return write(server_.path().handle(std::move(request)));
  }
  // While the handler runs the connection is not idle: no time-out.
  lowest().expires_never();
  net::post(server_.workers(), [self = shared_from_this(), request = std::move(request)]() mutable {
    Response response = self->server_.path().handle(std::move(request));
    net::post(self->lowest().get_executor(), [self, response = std::move(response)]() mutable {
      self->write(std::move(response));
    });
  });
}

void Connection::write(Response response) {
  auto& res = response_.emplace();
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  std::optional<std::string> headLength;
  for (const auto& [name, value] : response.headers.fields()) {
    if (beast::iequals(name, "Content-Length")) {
      headLength = value;
      continue;
    }
    res.insert(name, value);
  }
  res.set(bhttp::field::server, "agent");
  res.set(bhttp::field::date, dateHeader());
  res.keep_alive(keepAlive_);
  unsigned s = response.status;
  bool noBody = s == 304 || s == 204 || (s >= 100 && s < 200);
  if (head_) {
    res.set(bhttp::field::content_length,
            headLength.value_or(std::to_string(response.body.size())));
  } else if (!noBody) {
    res.body() = std::move(response.body);
    res.content_length(res.body().size());
  }
  lowest().expires_after(server_.options().idleTimeout);
  bhttp::async_write(*tls_, res,
                     beast::bind_front_handler(&Connection::onWrite, shared_from_this(),
                                               closeAfter_ || !keepAlive_));
}

void Connection::onWrite(bool close, beast::error_code ec, std::size_t) {
  if (ec) {
    return fail(ec);
  }
  if (close) {
    return closeTls();
  }
  readHeader();
}

void Connection::closeTls() {
  lowest().expires_after(kShutdownTimeout);
  tls_->async_shutdown([self = shared_from_this()](beast::error_code) { self->lowest().close(); });
}

void Connection::fail(beast::error_code ec) {
  if (worthReporting(ec)) {
    server_.report(ec.message());
  }
  beast::error_code ignored;
  lowest().socket().close(ignored);
}

// ---- Server -----------------------------------------------------------------------------------

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  auto* wire = static_cast<std::string*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void Server::setUpTls() {
  tls_.emplace(ssl::context::tls_server);
  SSL_CTX* native = tls_->native_handle();
  // TLS 1.2 and 1.3 only: the older versions are deprecated and would need the security level
  // lowered for the whole context.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  tls_->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                    ssl::context::single_dh_use);
  // The server's order of ciphers decides (its list puts forward-secret AEAD ciphers first), not
  // the client's, so an old client cannot talk it into a weaker one it happens to list first.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    throw std::runtime_error("cannot set the TLS 1.2 cipher list");
  }
  // A connection between requests holds no TLS record buffers (about 34 kB each otherwise).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // One TLS 1.3 session ticket per handshake (OpenSSL sends two): a client resumes with one, and
  // each costs an encryption on every new connection.
  SSL_CTX_set_num_tickets(native, 1);
  beast::error_code ec;
  tls_->use_certificate_chain_file(options_.certFile.string(), ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS certificate " + options_.certFile.string() +
                             ": " + ec.message());
  }
  tls_->use_private_key_file(options_.keyFile.string(), ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS key " + options_.keyFile.string() + ": " +
                             ec.message());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("the TLS key " + options_.keyFile.string() +
                             " does not match the certificate");
  }
  alpnWire_.clear();
  for (const auto& p : options_.alpnProtocols) {
    alpnWire_.push_back(static_cast<char>(p.size()));
    alpnWire_ += p;
  }
  SSL_CTX_set_alpn_select_cb(native, alpnSelect, &alpnWire_);
}

void Server::bind() {
  tcp::endpoint endpoint;
  bool v6only = false;
  switch (options_.host.kind) {
    case config::ListenHostKind::AnyAddress:
    case config::ListenHostKind::AnyIPv4:
    case config::ListenHostKind::OnlyIPv4:
      endpoint = tcp::endpoint(net::ip::address_v4::any(), options_.port);
      break;
    case config::ListenHostKind::AnyIPv6:
      endpoint = tcp::endpoint(net::ip::address_v6::any(), options_.port);
      break;
    case config::ListenHostKind::OnlyIPv6:
      endpoint = tcp::endpoint(net::ip::address_v6::any(), options_.port);
      v6only = true;
      break;
    case config::ListenHostKind::NamedHost: {
      tcp::resolver resolver(io_);
      auto results = resolver.resolve(options_.host.name, std::to_string(options_.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service);
      if (results.empty()) {
        throw std::runtime_error("cannot resolve the listen host " + options_.host.name);
      }
      endpoint = results.begin()->endpoint();
      break;
    }
  }
  acceptor_.emplace(io_);
  acceptor_->open(endpoint.protocol());
  acceptor_->set_option(net::socket_base::reuse_address(true));
  if (endpoint.protocol() == tcp::v6()) {
    acceptor_->set_option(net::ip::v6_only(v6only));
  }
  beast::error_code ec;
  acceptor_->bind(endpoint, ec);
  if (ec) {
    throw std::system_error(ec, "cannot bind port " + std::to_string(options_.port));
  }
  acceptor_->listen(net::socket_base::max_listen_connections);
}

void Server::accept() {
  acceptor_->async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_->is_open()) {
      return;
    }
    if (!ec) {
      // Answers and handshake flights go out at once: with Nagle's algorithm a small write waits
      // for the peer's delayed acknowledgement of the one before (tens of milliseconds).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(*this, std::move(socket));
      track(c);
      c->start();
    } else if (ec != net::error::connection_aborted) {
      report(ec.message());
    }
    accept();
  });
}

void Server::run() {
  try {
    setUpTls();
    bind();
  } catch (...) {
    std::lock_guard lock(stateMutex_);
    finished_ = true;
    stateCv_.notify_all();
    throw;
  }
  if (options_.onListening) {
    options_.onListening(acceptor_->local_endpoint().port());
  }
  workers_.emplace(defaultCount(options_.workerThreads, 2, 8));
  auto work = net::make_work_guard(io_);
  accept();
  unsigned n = defaultCount(options_.ioThreads, 1, 1);
  for (unsigned i = 0; i < n; ++i) {
    ioThreads_.emplace_back([this] { io_.run(); });
  }
  {
    std::unique_lock lock(stateMutex_);
    stateCv_.wait(lock, [&] { return stopRequested_; });
  }
  work.reset();
  shutDown();
}

// Closes the listening socket and every connection, ends the I/O threads and waits for the
// handlers still running.
void Server::shutDown() {
  stopping_ = true;
  net::post(io_, [this] {
    beast::error_code ec;
    acceptor_->close(ec);
  });
  // HTTP/2 connections get their GOAWAY and answer the streams they have while the I/O still runs.
  h2Sessions_.shutdownAll(kShutdownTimeout);
  io_.stop();
  for (auto& t : ioThreads_) {
    t.join();
  }
  ioThreads_.clear();
  beast::error_code ec;
  acceptor_->close(ec);
  {
    std::lock_guard lock(connectionsMutex_);
    for (auto& w : connections_) {
      if (auto c = w.lock()) {
        c->forceClose();
      }
    }
    connections_.clear();
  }
  workers_->join();
  std::lock_guard lock(stateMutex_);
  finished_ = true;
  stateCv_.notify_all();
}

void Server::stop() {
  std::unique_lock lock(stateMutex_);
  if (finished_) {
    return;
  }
  stopRequested_ = true;
  stateCv_.notify_all();
  stateCv_.wait(lock, [&] { return finished_; });
}

}  // namespace

ServerOptions serverSettings(const context::AgentCtx& ctx) {
  const auto& s = ctx.agentSettings();
  ServerOptions o;
  o.host = s.settingsHost;
  o.port = s.settingsPort;
  o.requestPath.detailedLogging = s.settingsDetailedLogging;
  o.requestPath.ipFromHeader = s.settingsIpFromHeader;
  return o;
}

void startWebServer(context::AgentCtx& ctx, ServerOptions options) {
  try {
    SessionBackend sessions(loadOrCreateSessionKey(options.sessionKeyFile));
    auto path = std::make_unique<RequestPath>(ctx, ctx.agentLogger(), options.handlers,
                                              std::move(sessions), options.requestPath);
    ctx.agentLogger().writeLine("Launching Web Server on port " + std::to_string(options.port) +
                                "\n");
    auto server = std::make_shared<Server>(std::move(options), std::move(path));
    setWebServerThread(server, ctx);
    server->run();
  } catch (const std::exception& e) {
    std::cerr << "agent: web server: " << e.what() << std::endl;
    throw;
  }
}

void stopWebServer(context::AgentCtx& ctx) {
  auto server = ctx.agentWebServerThread().load();
  if (!server) {
    return;
  }
  server->stop();
  ctx.agentWebServerThread().store(nullptr);
}

}  // namespace agent::http
