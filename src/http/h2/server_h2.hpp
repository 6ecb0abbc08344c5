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

#include <boost/asio/post.hpp>

#include "http/h2/session.hpp"

namespace agent::http::h2 {

// True when the TLS handshake on `ssl` chose "h2" by ALPN.
bool alpnChoseH2(const SSL* ssl);

// The sessions a server has handed out; thread-safe.
class SessionRegistry {
 public:
  // A session added after shutdownAll gets its GOAWAY at once.
  void add(const std::shared_ptr<SessionControl>& session);
  // Sends every live session its GOAWAY (see SessionControl::shutdown) and returns.
  void shutdownAll();

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<SessionControl>> sessions_;
  bool shutDown_ = false;
};

// Serves `stream` (TLS done, ALPN "h2") as an HTTP/2 connection until it ends, handing each
// request to `submit`. Call on the stream's executor (a strand).
template <class Stream>
void serveHttp2(Stream&& stream, SubmitRequest submit, SessionOptions options,
                SessionRegistry& registry) {
  auto slot = options.slot;
  auto executor = stream.get_executor();
  auto session = std::make_shared<Session<std::decay_t<Stream>>>(
      std::forward<Stream>(stream), std::move(options), std::move(submit));
  if (slot) {
    // The table calls this under its own lock: nothing here may end the session there and then.
    std::weak_ptr<SessionControl> weak = session;
    slot->setCloser([weak, executor] {
      boost::asio::post(executor, [weak] {
        if (auto s = weak.lock()) {
          s->abort();
        }
      });
    });
  }
  registry.add(session);
  session->start();
}

}  // namespace agent::http::h2
