#pragma once
// What the HTTPS server needs to serve HTTP/2: the ALPN test after the TLS handshake, the hand-over
// of the TLS stream to a Session, and the list of live sessions that get a GOAWAY when the server
// stops.
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "http/h2/session.hpp"

namespace agent::http::h2 {

// True when the TLS handshake on `ssl` chose "h2" by ALPN.
bool alpnChoseH2(const SSL* ssl);

// The sessions a server has handed out; thread-safe.
class SessionRegistry {
 public:
  void add(const std::shared_ptr<SessionControl>& session);
  // Sends every live session its GOAWAY and waits until all have closed, at most `timeout`. The
  // sessions' I/O must still be running while this waits.
  void shutdownAll(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<SessionControl>> sessions_;
};

// Serves `stream` (TLS done, ALPN "h2") as an HTTP/2 connection until it ends: each request runs
// `handler` on `workers`, or on the stream's executor when `answersInline` says it does not block.
// Call on the stream's executor (a strand).
template <class Stream, class WorkerExecutor>
void serveHttp2(Stream&& stream, RequestHandler handler, WorkerExecutor workers,
                std::chrono::steady_clock::duration idleTimeout, SessionRegistry& registry,
                std::function<bool(const Request&)> answersInline = {}) {
  SessionOptions options;
  options.idleTimeout = idleTimeout;
  options.answersInline = std::move(answersInline);
  auto session = std::make_shared<Session<std::decay_t<Stream>>>(
      std::forward<Stream>(stream), options, std::move(handler), std::move(workers));
  registry.add(session);
  session->start();
}

}  // namespace agent::http::h2
