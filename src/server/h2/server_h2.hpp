#pragma once
// What the HTTPS server needs to serve HTTP/2: the ALPN test after the TLS handshake and the
// hand-over of the TLS stream to a Session, with the budgets its connections share.
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <utility>

#include "server/h2/session.hpp"

namespace agent::server::h2 {

// True when the TLS handshake on `ssl` chose "h2" by ALPN.
bool alpnChoseH2(const SSL* ssl);

// Serves `stream` (TLS done, ALPN "h2") as an HTTP/2 connection until it ends, handing each
// request to `submit`. Call on the stream's executor (a strand).
// When the budgets are full, `table` reclaims; the session takes the connection's place in it
// (and gets its GOAWAY at once when the server began to stop before).
template <class Stream>
void serveHttp2(Stream&& stream, SubmitRequest submit, SessionOptions options,
                const SharedBudgets& budgets, ConnectionTable& table) {
  auto slot = options.slot;
  options.connection.headerBudget = budgets.header;
  options.connection.answerBudget = budgets.answer;
  options.connection.onBudgetFull = [&table] { table.reclaim(std::chrono::steady_clock::now()); };
  auto session = std::make_shared<Session<std::decay_t<Stream>>>(
      std::forward<Stream>(stream), std::move(options), std::move(submit));
  if (slot) {
    slot->setControl(session);
  }
  session->start();
}

}  // namespace agent::server::h2
