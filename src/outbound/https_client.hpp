#pragma once
// The agent's HTTPS client, on Asio and OpenSSL like the server. Certificate validation is always
// on: the peer must chain to a trusted authority and match the host name, or, for a client made
// with a pinned certificate, present exactly that certificate's public key. A request runs on the
// calling thread over a connection of its own, new or kept from an earlier request to the same
// server, so one client may serve many threads at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace agent::outbound {

// The largest body held in memory whole (a version answer). The catalogue is read as it arrives,
// within a bound of its own (kMaxCatalogueBody), and so is the agent download (kMaxAgentDownload).
inline constexpr std::size_t kMaxInMemoryBody = 256 * 1024;
// Connections kept open for later requests (each holds its TLS state, about 50 kB), and how long
// one may sit unused before it is closed instead of reused: below the keep-alive time of common
// servers, so a kept connection is rarely found closed.
inline constexpr std::size_t kMaxIdleConnections = 4;
inline constexpr std::chrono::seconds kIdleConnectionReuse{20};

// The overall bounds of the registry's reads are reckoned from the slowest link a real registry is
// reached over: 128 kbit/s, a poor mobile uplink. A bound is at least twice the time its largest
// allowed body takes at that rate, plus the connect time-out, so no real transfer comes near it;
// a registry that trickles its answer (which the rate floor alone lets through at 1 byte/s) is cut
// off there.
inline constexpr std::size_t kSlowestRealRate = 16 * 1024;  // bytes a second
inline constexpr std::chrono::seconds kConnectTimeout{30};
constexpr bool boundsTransfer(std::chrono::seconds bound, std::size_t largestBody) {
  return bound >= kConnectTimeout + std::chrono::seconds(2 * largestBody / kSlowestRealRate);
}
// The longest a get() may take in all, connecting included: kMaxInMemoryBody takes 16 s at the
// slowest real rate.
inline constexpr std::chrono::minutes kInMemoryFetchTimeout{2};
static_assert(boundsTransfer(kInMemoryFetchTimeout, kMaxInMemoryBody));

// How often a fetch made for a client (get() and getStreaming() with a GoneFlag) looks whether the
// client is still there while it waits on the registry.
inline constexpr std::chrono::milliseconds kGoneCheckInterval{200};

struct HttpsClientOptions {
  // A file of trusted certificate authorities; empty means the system trust store.
  std::string caFile;
  // A dead or crawling registry (or a proxy before it) must not hold a worker for ever:
  // connecting (name resolution, TCP and the TLS handshake) gives up after `connectTimeout`; a
  // transfer whose average speed is under `lowSpeedLimit` bytes a second over any
  // `lowSpeedTime` is aborted (fewer than 60 bytes in any minute, by default); and a get() ends
  // after `inMemoryTimeout` in all (a getStreaming() at the bound its caller names).
  std::chrono::seconds connectTimeout = kConnectTimeout;
  std::chrono::seconds lowSpeedTime{60};
  // When set, a PEM certificate whose public key is the only thing trusted: the server must
  // present a certificate with that key, whatever its name, issuer or validity period.
  std::string pinnedCertFile{};
  std::uint64_t lowSpeedLimit = 1;  // zero: no speed rule
  std::chrono::milliseconds inMemoryTimeout = kInMemoryFetchTimeout;
};

// The low-speed rule of one transfer: at least `bytesPerSecond` x `window` bytes must move in
// every `window` from `start` on. deadline() is the moment the latest window would end with too
// few, unless more bytes move first. It keeps at most that many bytes' arrivals (60 by default).
class LowSpeedRule {
 public:
  using Clock = std::chrono::steady_clock;
  LowSpeedRule(std::uint64_t bytesPerSecond, std::chrono::seconds window, Clock::time_point start);
  void moved(std::size_t bytes, Clock::time_point at);
  Clock::time_point deadline() const;

 private:
  std::uint64_t need_;  // bytes in each window
  Clock::duration window_;
  Clock::time_point start_;
  std::uint64_t total_ = 0;
  // (when, total moved by then) of the arrivals with fewer than need_ bytes moved since: a window
  // that begins after the first of them holds too few bytes.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> arrivals_;
};

// A request that failed before a complete answer arrived: name resolution, connection, TLS
// (an untrusted certificate included), a stalled or broken-off transfer, an answer that is
// malformed or over its bounds.
class HttpsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The URL could not be parsed.
class InvalidUrlError : public HttpsError {
 public:
  using HttpsError::HttpsError;
};
// A status outside 200-299 where the caller asked for the status check.
class HttpStatusError : public HttpsError {
 public:
  HttpStatusError(std::string url, long status);
  long status() const { return status_; }

 private:
  long status_;
};
// A body that should have been one JSON value but is not.
class JsonDecodeError : public HttpsError {
 public:
  using HttpsError::HttpsError;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// An "https://" URL taken apart for a request.
struct HttpsUrl {
  std::string host;  // a name or an IP address (an IPv6 one without its brackets)
  std::uint16_t port = 443;
  bool hostIsAddress = false;
  // Path and query as sent: bytes that may not appear in a request target are percent-encoded,
  // a fragment is dropped, an empty path is "/".
  std::string target;
  // The Host header's value: the host (IPv6 in brackets) with ":port" unless the port is 443.
  std::string hostHeader;
};
// Raises InvalidUrlError for anything but an "https" URL with a host (no user information) and an
// optional port from 1 to 65535.
HttpsUrl parseHttpsUrl(std::string_view url);

class HttpsClient {
 public:
  // Raises HttpsError when the pinned certificate cannot be loaded. The trust store is read by
  // the first request, which raises HttpsError when it cannot be loaded.
  explicit HttpsClient(HttpsClientOptions options = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // GET with the given extra header lines ("Name: value"); an "Accept" line replaces the default
  // "Accept: */*". With `checkStatus` a status outside 200-299 raises HttpStatusError; without it
  // any status is returned with its body. A body over kMaxInMemoryBody raises HttpsError, and so
  // does a get() that takes longer than the options' inMemoryTimeout. Once `gone` is set (the
  // client the fetch is made for has left) the fetch stops within kGoneCheckInterval, its
  // connection closed, and raises http::ClientGone.
  HttpResponse get(const std::string& url, const std::vector<std::string>& headers = {},
                   bool checkStatus = false, const http::GoneFlag& gone = {});

  // GET whose body is handed to `sink` chunk by chunk as it arrives, never held whole, within
  // `overall` in all, connecting included (HttpsError past it). With `checkStatus` a status
  // outside 200-299 raises HttpStatusError before any byte reaches the sink. An exception thrown
  // by the sink aborts the transfer and is rethrown; `gone` stops it as for get(). Returns the
  // status.
  long getStreaming(const std::string& url, bool checkStatus,
                    const std::function<void(std::string_view)>& sink,
                    std::chrono::milliseconds overall, const http::GoneFlag& gone = {});

 private:
  long fetch(const std::string& url, const std::vector<std::string>& headers, bool checkStatus,
             std::optional<std::uint64_t> bodyLimit, std::chrono::milliseconds overall,
             const http::GoneFlag& gone, const std::function<void(std::string_view)>& sink);

  struct Tls;
  HttpsClientOptions options_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace agent::outbound
