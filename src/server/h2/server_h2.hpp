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

#include "server/h2/session.hpp"

namespace agent::http::server::h2 {

// True when the TLS handshake on `ssl` chose "h2" by ALPN.
bool alpnChoseH2(const SSL* ssl);

// Reclaim closes at most one connection this often, however many refusals ask for it.
inline constexpr std::chrono::milliseconds kReclaimInterval{10};

// The sessions a server has handed out, and the header and answer budgets they share;
// thread-safe.
class SessionRegistry {
 public:
  // A session added after shutdownAll gets its GOAWAY at once.
  void add(const std::shared_ptr<SessionControl>& session);
  // Memory is short: closes the session whose peer has been idle longest, if it holds budget
  // bytes, has not proved an owner key and has been idle for kEvictableIdle.
  void reclaim();
  const std::shared_ptr<ByteBudget>& headerBudget() const { return headerBudget_; }
  const std::shared_ptr<ByteBudget>& answerBudget() const { return answerBudget_; }
  // Sends every live session its GOAWAY (see SessionControl::shutdown) and returns.
  void shutdownAll();

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<SessionControl>> sessions_;
  std::chrono::steady_clock::time_point lastReclaim_{};
  // Shared with the connections, which may outlive the registry in their I/O contexts' queues.
  std::shared_ptr<ByteBudget> headerBudget_ = std::make_shared<ByteBudget>(kMaxHeldHeaderBytes);
  std::shared_ptr<ByteBudget> answerBudget_ = std::make_shared<ByteBudget>(kMaxHeldAnswerBytes);
  bool shutDown_ = false;
};

// Serves `stream` (TLS done, ALPN "h2") as an HTTP/2 connection until it ends, handing each
// request to `submit`. Call on the stream's executor (a strand).
template <class Stream>
void serveHttp2(Stream&& stream, SubmitRequest submit, SessionOptions options,
                SessionRegistry& registry) {
  auto slot = options.slot;
  auto executor = stream.get_executor();
  options.connection.headerBudget = registry.headerBudget();
  options.connection.answerBudget = registry.answerBudget();
  options.connection.onBudgetFull = [&registry] { registry.reclaim(); };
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

}  // namespace agent::http::server::h2
