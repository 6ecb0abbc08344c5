#include "apps/https_client.hpp"

#include <arpa/inet.h>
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
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "apps/http_response_reader.hpp"
#include "sys/process.hpp"

namespace agent::apps {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

HttpStatusError::HttpStatusError(std::string url, long status)
    : HttpsError("status " + std::to_string(status) + " from " + url), status_(status) {}

namespace {

bool okStatus(long status) { return status >= 200 && status <= 299; }

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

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
  if (url.size() < kScheme.size() || !asciiIEquals(url.substr(0, kScheme.size()), kScheme)) {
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
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
             c == ':' || c == '.';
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
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : tail) {
    auto c = static_cast<unsigned char>(ch);
    if (keepsInTarget(c)) {
      out.target.push_back(ch);
    } else {
      out.target.push_back('%');
      out.target.push_back(kHex[c >> 4]);
      out.target.push_back(kHex[c & 0xF]);
    }
  }
  out.hostHeader = authority.front() == '[' ? "[" + out.host + "]" : out.host;
  if (out.port != 443) {
    out.hostHeader += ":" + std::to_string(out.port);
  }
  return out;
}

// The TLS configuration every request of one client starts from.
struct HttpsClient::Tls {
  asio::ssl::context context{asio::ssl::context::tls_client};
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pinnedKey{nullptr, &EVP_PKEY_free};
};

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

// One request's connection, run on the calling thread: each step starts one asynchronous
// operation and runs the private io_context until it completes or its time is up, so every wait
// has a deadline and nothing is shared with other threads.
class Exchange {
 public:
  Exchange(asio::ssl::context& context, std::string what)
      : resolver_(io_), stream_(io_, context), what_(std::move(what)) {}

  ~Exchange() {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  [[noreturn]] void failWith(std::string_view step, std::string_view reason) {
    throw HttpsError(what_ + " failed: " + std::string(step) + ": " + std::string(reason));
  }

  void connect(const HttpsUrl& url, Clock::time_point deadline) {
    tcp::resolver::results_type endpoints;
    {
      boost::system::error_code ec;
      bool done = false;
      resolver_.async_resolve(
          url.host, std::to_string(url.port),
          [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
            ec = e;
            endpoints = std::move(r);
            done = true;
          });
      wait(done, deadline, "name resolution");
      if (ec) {
        failWith("cannot resolve " + url.host, ec.message());
      }
    }
    {
      boost::system::error_code ec;
      bool done = false;
      asio::async_connect(stream_.lowest_layer(), endpoints,
                          [&](const boost::system::error_code& e, const tcp::endpoint&) {
                            ec = e;
                            done = true;
                          });
      wait(done, deadline, "connect");
      if (ec) {
        failWith("cannot connect", ec.message());
      }
    }
  }

  SSL* ssl() { return stream_.native_handle(); }

  void handshake(Clock::time_point deadline) {
    boost::system::error_code ec;
    bool done = false;
    stream_.async_handshake(asio::ssl::stream_base::client,
                            [&](const boost::system::error_code& e) {
                              ec = e;
                              done = true;
                            });
    wait(done, deadline, "TLS handshake");
    if (ec) {
      long verify = SSL_get_verify_result(ssl());
      std::string reason = ec.message();
      if (verify != X509_V_OK) {
        reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      failWith("TLS handshake", reason);
    }
  }

  void write(std::string_view bytes, Clock::time_point deadline) {
    boost::system::error_code ec;
    bool done = false;
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& e, std::size_t) {
                        ec = e;
                        done = true;
                      });
    wait(done, deadline, "sending the request");
    if (ec) {
      failWith("sending the request", ec.message());
    }
  }

  // Some bytes of the answer, or an empty view at the end of the stream.
  std::string_view readSome(Clock::time_point deadline) {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    stream_.async_read_some(asio::buffer(buffer_),
                            [&](const boost::system::error_code& e, std::size_t k) {
                              ec = e;
                              n = k;
                              done = true;
                            });
    wait(done, deadline, "reading the answer");
    if (ec && !isEndOfStream(ec)) {
      failWith("reading the answer", ec.message());
    }
    return std::string_view(buffer_.data(), ec ? 0 : n);
  }

 private:
  // Runs the io_context until `done` or `deadline`. On time-out every operation is cancelled and
  // its handler run (they refer to the caller's locals) before the failure is raised.
  void wait(const bool& done, Clock::time_point deadline, std::string_view step) {
    io_.restart();
    while (!done && !io_.stopped()) {
      auto now = Clock::now();
      if (now >= deadline) {
        break;
      }
      io_.run_one_for(deadline - now);
    }
    if (!done) {
      boost::system::error_code ignored;
      resolver_.cancel();
      stream_.lowest_layer().close(ignored);
      io_.restart();
      io_.run();
      failWith(step, "timed out");
    }
  }

  asio::io_context io_{1};
  tcp::resolver resolver_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string what_;
  std::array<char, 16 * 1024> buffer_{};
};

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options)
    : options_(std::move(options)), tls_(std::make_unique<Tls>()) {
  sys::ignoreSigpipe();  // a peer that goes away mid-write must not end the process
  SSL_CTX* ctx = tls_->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (!options_.pinnedCertFile.empty()) {
    // The pinned key replaces the whole chain check; it is compared after the handshake, which
    // has already proved that the server holds the matching private key.
    tls_->pinnedKey = loadPublicKey(options_.pinnedCertFile);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  int loaded = options_.caFile.empty()
                   ? SSL_CTX_set_default_verify_paths(ctx)
                   : SSL_CTX_load_verify_locations(ctx, options_.caFile.c_str(), nullptr);
  if (loaded != 1) {
    throw HttpsError("cannot load the trusted certificate authorities: " + openSslReason());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

HttpsClient::~HttpsClient() = default;

long HttpsClient::getStreaming(const std::string& url, bool checkStatus,
                               const std::function<void(std::string_view)>& sink) {
  return fetch(url, {}, checkStatus, std::nullopt, sink);
}

HttpResponse HttpsClient::get(const std::string& url, const std::vector<std::string>& headers,
                              bool checkStatus) {
  HttpResponse r;
  std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
    r.body.append(chunk);
  };
  r.status = fetch(url, headers, checkStatus, kMaxInMemoryBody, sink);
  return r;
}

long HttpsClient::fetch(const std::string& url, const std::vector<std::string>& headers,
                        bool checkStatus, std::optional<std::uint64_t> bodyLimit,
                        const std::function<void(std::string_view)>& sink) {
  HttpsUrl target = parseHttpsUrl(url);
  std::string request = "GET " + target.target + " HTTP/1.1\r\nHost: " + target.hostHeader + "\r\n";
  bool ownAccept = false;
  for (const auto& h : headers) {
    if (h.find_first_of("\r\n") != std::string::npos || h.find(':') == std::string::npos) {
      throw HttpsError("malformed header line for " + url);
    }
    ownAccept = ownAccept || asciiIEquals(h.substr(0, h.find(':')), "accept");
    request += h + "\r\n";
  }
  if (!ownAccept) {
    request += "Accept: */*\r\n";
  }
  request += "\r\n";

  auto start = Clock::now();
  auto overall =
      options_.totalTimeout.count() > 0 ? start + options_.totalTimeout : Clock::time_point::max();
  auto within = [&](Clock::duration d) { return std::min(overall, Clock::now() + d); };

  Exchange x(tls_->context, "GET " + url);
  auto connectDeadline = std::min(overall, start + options_.connectTimeout);
  x.connect(target, connectDeadline);
  SSL* ssl = x.ssl();
  if (!target.hostIsAddress &&
      SSL_set_tlsext_host_name(ssl, const_cast<char*>(target.host.c_str())) != 1) {
    x.failWith("TLS set-up", openSslReason());
  }
  if (!tls_->pinnedKey) {
    int named = target.hostIsAddress
                    ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())
                    : SSL_set1_host(ssl, target.host.c_str());
    if (named != 1) {
      x.failWith("TLS set-up", openSslReason());
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  x.handshake(connectDeadline);
  if (tls_->pinnedKey) {
    X509* peer = SSL_get0_peer_certificate(ssl);
    EVP_PKEY* key = peer != nullptr ? X509_get0_pubkey(peer) : nullptr;
    if (key == nullptr || EVP_PKEY_eq(key, tls_->pinnedKey.get()) != 1) {
      ERR_clear_error();
      x.failWith("TLS handshake", "the server's public key is not the pinned one");
    }
  }
  x.write(request, within(options_.stallTimeout));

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
  while (!reader.done() && !reader.failure()) {
    std::string_view bytes = x.readSome(within(options_.stallTimeout));
    if (bytes.empty()) {
      reader.finish(events);
      break;
    }
    reader.feed(bytes, events);
  }
  if (reader.failure()) {
    x.failWith("reading the answer", *reader.failure());
  }
  return status;
}

HttpsClient& sharedHttpsClient() {
  static HttpsClient client;
  return client;
}

}  // namespace agent::apps
