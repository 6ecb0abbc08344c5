#include "outbound/https_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "domain/hex.hpp"
#include "http/header_text.hpp"
#include "outbound/http_response_reader.hpp"
#include "sys/process.hpp"

namespace agent::outbound {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

LowSpeedRule::LowSpeedRule(std::uint64_t bytesPerSecond, std::chrono::seconds window,
                           Clock::time_point start)
    : need_(bytesPerSecond * static_cast<std::uint64_t>(window.count())),
      window_(window),
      start_(start) {}

void LowSpeedRule::moved(std::size_t bytes, Clock::time_point at) {
  if (bytes == 0 || need_ == 0) {
    return;
  }
  total_ += bytes;
  if (!arrivals_.empty() && arrivals_.back().first == at) {
    arrivals_.back().second = total_;
  } else {
    arrivals_.emplace_back(at, total_);
  }
  // An arrival with need_ bytes or more moved since can no longer begin a window with too few.
  while (total_ - arrivals_.front().second >= need_) {
    arrivals_.pop_front();
  }
}

LowSpeedRule::Clock::time_point LowSpeedRule::deadline() const {
  if (need_ == 0) {
    return Clock::time_point::max();
  }
  // Until need_ bytes have moved, the first window runs from the start.
  return (total_ < need_ ? start_ : arrivals_.front().first) + window_;
}

HttpStatusError::HttpStatusError(std::string url, long status)
    : HttpsError("status " + std::to_string(status) + " from " + url), status_(status) {}

namespace {

bool okStatus(long status) { return status >= 200 && status <= 299; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Bytes a request target may carry as they are: the URI characters other than the ones that are
// never sent raw ('"', '<', '>', '\', '^', '`', '{', '|', '}') and no control or non-ASCII byte.
bool keepsInTarget(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) {
    return false;
  }
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

[[noreturn]] void invalid(std::string_view url, std::string_view why) {
  throw InvalidUrlError("invalid URL " + std::string(url) + ": " + std::string(why));
}

}  // namespace

HttpsUrl parseHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !http::equalsIgnoringCase(url.substr(0, kScheme.size()), kScheme)) {
    invalid(url, "not an https URL");
  }
  std::string_view rest = url.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    invalid(url, "user information is not accepted");
  }
  HttpsUrl out;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      invalid(url, "unclosed IPv6 address");
    }
    out.host = std::string(authority.substr(1, close - 1));
    // inet_pton stops at a NUL byte, so the characters are checked first.
    bool addressChars = std::all_of(out.host.begin(), out.host.end(), [](char c) {
      return domain::hexDigitValue(c) >= 0 || c == ':' || c == '.';
    });
    in6_addr a6{};
    if (!addressChars || ::inet_pton(AF_INET6, out.host.c_str(), &a6) != 1) {
      invalid(url, "bad IPv6 address");
    }
    out.hostIsAddress = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        invalid(url, "bad port");
      }
      portText = after.substr(1);
      if (portText.empty()) {
        invalid(url, "bad port");
      }
    }
  } else {
    std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) {
        invalid(url, "bad port");
      }
    }
    if (out.host.empty()) {
      invalid(url, "no host");
    }
    for (char c : out.host) {
      if (!isNameChar(c)) {
        invalid(url, "bad host name");
      }
    }
    in_addr a4{};
    out.hostIsAddress = ::inet_pton(AF_INET, out.host.c_str(), &a4) == 1;
  }
  if (!portText.empty()) {
    unsigned long port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || portText.size() > 5) {
        invalid(url, "bad port");
      }
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) {
      invalid(url, "bad port");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') {
    out.target = "/";
  }
  for (char ch : tail) {
    auto c = static_cast<unsigned char>(ch);
    if (keepsInTarget(c)) {
      out.target.push_back(ch);
    } else {
      out.target.push_back('%');
      out.target.push_back(domain::hexDigit(c >> 4, domain::HexCase::Upper));
      out.target.push_back(domain::hexDigit(c, domain::HexCase::Upper));
    }
  }
  out.hostHeader = authority.front() == '[' ? "[" + out.host + "]" : out.host;
  if (out.port != 443) {
    out.hostHeader += ":" + std::to_string(out.port);
  }
  return out;
}

namespace {

std::string openSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown reason";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> loadPublicKey(const std::string& certPath) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certPath.c_str(), "rb"), &std::fclose);
  if (!file) {
    throw HttpsError("cannot open " + certPath + ": " + std::strerror(errno));
  }
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
  if (!cert) {
    ERR_clear_error();
    throw HttpsError("no PEM certificate in " + certPath);
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(X509_get_pubkey(cert.get()), &EVP_PKEY_free);
  if (!key) {
    throw HttpsError("no public key in " + certPath + ": " + openSslReason());
  }
  return key;
}

bool isEndOfStream(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return true;
  }
  // OpenSSL 3 reports a close without close_notify as an error of its own.
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
             SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// What ends one wait of a request: its deadline, or the leaving of the client it is made for.
struct Until {
  Clock::time_point deadline;
  const http::GoneFlag& gone;
};

enum class Waited { Done, Late, Gone };

// Runs `io` until `done`, the deadline or the client's leaving, which is looked at every
// kGoneCheckInterval. Unless done, `cancel` stops what is pending and the handlers, which refer
// to the caller's locals, run before the outcome is returned.
template <class Cancel>
Waited runUntil(asio::io_context& io, const bool& done, Until until, Cancel cancel) {
  io.restart();
  Waited outcome = Waited::Late;
  while (!done && !io.stopped()) {
    if (http::isGone(until.gone)) {
      outcome = Waited::Gone;
      break;
    }
    auto now = Clock::now();
    if (now >= until.deadline) {
      break;
    }
    Clock::duration wait = until.deadline - now;
    if (until.gone) {
      wait = std::min<Clock::duration>(wait, kGoneCheckInterval);
    }
    io.run_one_for(wait);
  }
  if (done) {
    return Waited::Done;
  }
  cancel();
  io.restart();
  io.run();
  return outcome;
}

// The addresses of a host. The resolver runs on a private io_context of its own, so its helper
// thread ends with the lookup instead of living on with a kept connection. A lookup that times
// out still waits for the system resolver to return (bounded by its own time-outs) before the
// failure is raised.
tcp::resolver::results_type resolve(const HttpsUrl& url, Until until, const std::string& what) {
  asio::io_context io{1};
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  bool done = false;
  resolver.async_resolve(url.host, std::to_string(url.port),
                         [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  switch (runUntil(io, done, until, [&] { resolver.cancel(); })) {
    case Waited::Done:
      break;
    case Waited::Late:
      throw HttpsError(what + " failed: name resolution: timed out");
    case Waited::Gone:
      throw http::ClientGone();
  }
  if (ec) {
    throw HttpsError(what + " failed: cannot resolve " + url.host + ": " + ec.message());
  }
  return endpoints;
}

// One TLS connection, used by one request at a time on the calling thread: each step starts one
// asynchronous operation and runs the connection's own io_context until it completes, its time
// is up or its client has gone, so every wait has a deadline and nothing is shared with other
// threads. A step that does not complete closes the socket: the connection is not used again.
class Connection {
 public:
  Connection(asio::ssl::context& context, std::string key)
      : stream_(io_, context), key_(std::move(key)) {}

  ~Connection() {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  const std::string& key() const { return key_; }
  SSL* ssl() { return stream_.native_handle(); }

  void connect(const tcp::resolver::results_type& endpoints, Until until, const std::string& what) {
    boost::system::error_code ec;
    bool done = false;
    asio::async_connect(stream_.lowest_layer(), endpoints,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) {
                          ec = e;
                          done = true;
                        });
    wait(done, until, what, "connect");
    if (ec) {
      fail(what, "cannot connect", ec.message());
    }
    // Not handed to the tools and the young agent the agent starts.
    ::fcntl(stream_.lowest_layer().native_handle(), F_SETFD, FD_CLOEXEC);
  }

  void handshake(Until until, const std::string& what) {
    boost::system::error_code ec;
    bool done = false;
    stream_.async_handshake(asio::ssl::stream_base::client,
                            [&](const boost::system::error_code& e) {
                              ec = e;
                              done = true;
                            });
    wait(done, until, what, "TLS handshake");
    if (ec) {
      long verify = SSL_get_verify_result(ssl());
      std::string reason = ec.message();
      if (verify != X509_V_OK) {
        reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      fail(what, "TLS handshake", reason);
    }
  }

  void write(std::string_view bytes, Until until, const std::string& what) {
    boost::system::error_code ec;
    bool done = false;
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& e, std::size_t) {
                        ec = e;
                        done = true;
                      });
    wait(done, until, what, "sending the request");
    if (ec) {
      fail(what, "sending the request", ec.message());
    }
  }

  // Some bytes of the answer, or an empty view at the end of the stream. `late` says why the
  // deadline ends the wait.
  std::string_view readSome(Until until, const std::string& what, std::string_view late) {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    stream_.async_read_some(asio::buffer(buffer_),
                            [&](const boost::system::error_code& e, std::size_t k) {
                              ec = e;
                              n = k;
                              done = true;
                            });
    wait(done, until, what, "reading the answer", late);
    if (ec && !isEndOfStream(ec)) {
      fail(what, "reading the answer", ec.message());
    }
    return std::string_view(buffer_.data(), ec ? 0 : n);
  }

  [[noreturn]] static void fail(const std::string& what, std::string_view step,
                                std::string_view reason) {
    throw HttpsError(what + " failed: " + std::string(step) + ": " + std::string(reason));
  }

 private:
  void wait(const bool& done, Until until, const std::string& what, std::string_view step,
            std::string_view late = "timed out") {
    switch (runUntil(io_, done, until, [&] {
      boost::system::error_code ignored;
      stream_.lowest_layer().close(ignored);
    })) {
      case Waited::Done:
        return;
      case Waited::Late:
        fail(what, step, late);
      case Waited::Gone:
        throw http::ClientGone();
    }
  }

  asio::io_context io_{1};
  asio::ssl::stream<tcp::socket> stream_;
  std::string key_;  // "host:port" of the server
  std::array<char, 16 * 1024> buffer_{};
};

// The request's bytes: the request line, Host, the caller's header lines ("Name: value", refused
// when one holds a line break or no colon) and "Accept: */*" unless the caller gave an Accept.
std::string requestText(const HttpsUrl& target, const std::string& url,
                        const std::vector<std::string>& headers) {
  std::string request = "GET " + target.target + " HTTP/1.1\r\nHost: " + target.hostHeader + "\r\n";
  bool ownAccept = false;
  for (const auto& h : headers) {
    if (h.find_first_of("\r\n") != std::string::npos || h.find(':') == std::string::npos) {
      throw HttpsError("malformed header line for " + url);
    }
    ownAccept = ownAccept || http::equalsIgnoringCase(h.substr(0, h.find(':')), "accept");
    request += h + "\r\n";
  }
  if (!ownAccept) {
    request += "Accept: */*\r\n";
  }
  request += "\r\n";
  return request;
}

// Before the handshake: the server's name for SNI (unless the host is an address) and, without a
// pinned key, the name or address its certificate must carry.
void nameTheServer(SSL* ssl, const HttpsUrl& target, bool pinned, const std::string& what) {
  if (!target.hostIsAddress &&
      SSL_set_tlsext_host_name(ssl, const_cast<char*>(target.host.c_str())) != 1) {
    Connection::fail(what, "TLS set-up", openSslReason());
  }
  if (pinned) {
    return;
  }
  int named = target.hostIsAddress
                  ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())
                  : SSL_set1_host(ssl, target.host.c_str());
  if (named != 1) {
    Connection::fail(what, "TLS set-up", openSslReason());
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

// After the handshake: the server's public key is the pinned one.
void checkPinnedKey(SSL* ssl, EVP_PKEY* pinned, const std::string& what) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  EVP_PKEY* peerKey = peer != nullptr ? X509_get0_pubkey(peer) : nullptr;
  if (peerKey == nullptr || EVP_PKEY_eq(peerKey, pinned) != 1) {
    ERR_clear_error();
    Connection::fail(what, "TLS handshake", "the server's public key is not the pinned one");
  }
}

// Sends `request` over `c` and feeds the answer to `reader` until it is complete, the stream
// ends or the reader fails (raised as HttpsError). Each wait ends at the overall deadline, when
// the answer moves slower than the options' low-speed rule, or when the client has gone.
// `answered` turns true with the first byte.
void exchange(Connection& c, std::string_view request, HttpResponseReader& reader,
              const ResponseEvents& events, const HttpsClientOptions& options, Until overall,
              const std::string& what, bool& answered) {
  const std::string tooSlow = "slower than " + std::to_string(options.lowSpeedLimit) +
                              " bytes/s over " + std::to_string(options.lowSpeedTime.count()) +
                              " s";
  LowSpeedRule pace(options.lowSpeedLimit, options.lowSpeedTime, Clock::now());
  c.write(request, Until{std::min(overall.deadline, pace.deadline()), overall.gone}, what);
  while (!reader.done() && !reader.failure()) {
    const auto slowest = pace.deadline();
    std::string_view bytes = c.readSome(Until{std::min(overall.deadline, slowest), overall.gone},
                                        what, slowest < overall.deadline ? tooSlow : "timed out");
    if (bytes.empty()) {
      reader.finish(events);
      break;
    }
    pace.moved(bytes.size(), Clock::now());
    answered = true;
    reader.feed(bytes, events);
  }
  if (reader.failure()) {
    Connection::fail(what, "reading the answer", *reader.failure());
  }
}

}  // namespace

// The TLS configuration every request of one client starts from, and the connections kept open
// between requests.
struct HttpsClient::Tls {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pinnedKey{nullptr, &EVP_PKEY_free};

  // The context is made by the first request, not with the client: the system trust store is
  // the whole CA bundle parsed into memory (close to 1 MB), which an agent that never reaches
  // the registry does not need. A failure to make it fails that request and the next one tries
  // again.
  asio::ssl::context& context(const HttpsClientOptions& options) {
    std::lock_guard lock(contextMutex);
    if (!made) {
      made.emplace(makeContext(options));
    }
    return *made;
  }

  asio::ssl::context makeContext(const HttpsClientOptions& options) const {
    asio::ssl::context c{asio::ssl::context::tls_client};
    SSL_CTX* ctx = c.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (pinnedKey) {
      // The pinned key replaces the whole chain check; it is compared after the handshake,
      // which has already proved that the server holds the matching private key.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return c;
    }
    int loaded = options.caFile.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx)
                     : SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr);
    if (loaded != 1) {
      throw HttpsError("cannot load the trusted certificate authorities: " + openSslReason());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return c;
  }

  std::mutex contextMutex;
  std::optional<asio::ssl::context> made;

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  std::mutex mutex;
  std::vector<Idle> idle;  // oldest first

  // A kept connection to `key` that has not been idle too long; the expired ones are closed.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::vector<Idle> expired;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since > kIdleConnectionReuse) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->connection->key() == key) {
          found = std::move(it->connection);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    return found;
  }

  // A new connection to `target`, resolved, connected and through the handshake by the deadline,
  // its server named and checked.
  std::unique_ptr<Connection> open(const HttpsUrl& target, const std::string& key,
                                   const HttpsClientOptions& options, Until until,
                                   const std::string& what) {
    auto endpoints = resolve(target, until, what);
    auto c = std::make_unique<Connection>(context(options), key);
    c->connect(endpoints, until, what);
    nameTheServer(c->ssl(), target, pinnedKey != nullptr, what);
    c->handshake(until, what);
    if (pinnedKey) {
      checkPinnedKey(c->ssl(), pinnedKey.get(), what);
    }
    return c;
  }

  void keep(std::unique_ptr<Connection> connection) {
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mutex);
    if (idle.size() >= kMaxIdleConnections) {
      dropped = std::move(idle.front().connection);
      idle.erase(idle.begin());
    }
    idle.push_back(Idle{std::move(connection), Clock::now()});
  }
};

HttpsClient::HttpsClient(HttpsClientOptions options)
    : options_(std::move(options)), tls_(std::make_unique<Tls>()) {
  sys::ignoreSigpipe();  // a peer that goes away mid-write must not end the process
  if (!options_.pinnedCertFile.empty()) {
    tls_->pinnedKey = loadPublicKey(options_.pinnedCertFile);
  }
}

HttpsClient::~HttpsClient() = default;

long HttpsClient::getStreaming(const std::string& url, bool checkStatus,
                               const std::function<void(std::string_view)>& sink,
                               std::chrono::milliseconds overall, const http::GoneFlag& gone) {
  return fetch(url, {}, checkStatus, std::nullopt, overall, gone, sink);
}

HttpResponse HttpsClient::get(const std::string& url, const std::vector<std::string>& headers,
                              bool checkStatus, const http::GoneFlag& gone) {
  HttpResponse r;
  std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
    r.body.append(chunk);
  };
  r.status =
      fetch(url, headers, checkStatus, kMaxInMemoryBody, options_.inMemoryTimeout, gone, sink);
  return r;
}

long HttpsClient::fetch(const std::string& url, const std::vector<std::string>& headers,
                        bool checkStatus, std::optional<std::uint64_t> bodyLimit,
                        std::chrono::milliseconds overallTimeout, const http::GoneFlag& gone,
                        const std::function<void(std::string_view)>& sink) {
  const HttpsUrl target = parseHttpsUrl(url);
  const std::string request = requestText(target, url, headers);
  const std::string what = "GET " + url;
  const std::string key = target.host + ":" + std::to_string(target.port);
  const auto start = Clock::now();
  const Until overall{start + overallTimeout, gone};

  // A kept connection the server has meanwhile closed fails before any byte of an answer; the
  // request (a GET) then goes once more over a new connection.
  for (std::unique_ptr<Connection> c = tls_->take(key);; c.reset()) {
    const bool reused = c != nullptr;
    if (!reused) {
      c = tls_->open(target, key, options_,
                     Until{std::min(overall.deadline, start + options_.connectTimeout), gone},
                     what);
    }
    bool answered = false;  // some byte of an answer arrived
    long status = 0;
    HttpResponseReader reader(bodyLimit);
    ResponseEvents events{[&](int s) {
                            status = s;
                            if (checkStatus && !okStatus(s)) {
                              // nothing of a refused answer reaches the sink
                              throw HttpStatusError(url, s);
                            }
                          },
                          [&](std::string_view run) { sink(run); }};
    try {
      exchange(*c, request, reader, events, options_, overall, what, answered);
    } catch (const HttpStatusError&) {
      throw;
    } catch (const HttpsError&) {
      if (reused && !answered && Clock::now() < overall.deadline) {
        continue;
      }
      throw;
    }
    if (reader.reusable()) {
      tls_->keep(std::move(c));
    }
    return status;
  }
}

}  // namespace agent::outbound
