#pragma once
// Serves one HTTP/2 connection over an Asio byte stream (in the agent, the TLS stream whose ALPN
// chose "h2"). Reading, writing and the protocol run on the stream's executor, which must be a
// strand or a single-threaded io_context; every request runs on the worker executor, so a slow
// handler never holds up the connection or its other streams, except those that the options'
// answersInline says are quick: they run on the stream's executor, right after the read that
// completed them.
//
//   auto s = std::make_shared<Session<Stream>>(std::move(stream), options, handler, workers);
//   s->start();          // reads the client preface, answers streams until the peer leaves
//   s->shutdown();       // from any thread: GOAWAY, finish the streams already received, close
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/h2/connection.hpp"

namespace agent::http::h2 {

struct SessionOptions {
  ConnectionOptions connection;
  // The connection is closed (after a GOAWAY) when nothing arrived or left for this long and no
  // request is being handled.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
  // After shutdown(), streams still running get this long before the connection is cut.
  std::chrono::steady_clock::duration shutdownGrace = std::chrono::seconds(5);
  // True for a request the handler answers without blocking; empty: none is.
  std::function<bool(const Request&)> answersInline;
};

// Runs one request on a worker thread and returns its answer (in the agent: RequestPath::handle).
// Exceptions become a bare 500.
using RequestHandler = std::function<Response(Request)>;

// The answer when a request handler throws: the request path answers every error itself, so this
// only covers a fault in it.
inline Response internalErrorResponse() {
  Response r;
  r.status = 500;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = "Internal Server Error";
  return r;
}

// What a server needs to stop a session whatever its stream type.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual void shutdown() = 0;
  virtual bool closed() const = 0;
};

template <class Stream>
class Session final : public SessionControl, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class WorkerExecutor>
  Session(Stream stream, SessionOptions options, RequestHandler handler, WorkerExecutor workers)
      : stream_(std::move(stream)),
        options_(options),
        handler_(std::move(handler)),
        workers_(std::move(workers)),
        timer_(stream_.get_executor()),
        connection_(options.connection,
                    [this](std::int32_t id, Request r) { runOnWorker(id, std::move(r)); }) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts serving. `alreadyRead` holds bytes of the connection that the caller read past the
  // TLS handshake, if any. Call on the stream's executor.
  void start(std::string_view alreadyRead = {}) {
    if constexpr (requires { boost::beast::get_lowest_layer(stream_).expires_never(); }) {
      boost::beast::get_lowest_layer(stream_).expires_never();  // our own timer rules
    }
    boost::system::error_code ec;
    auto peer = socket().remote_endpoint(ec);
    if (!ec) {
      peerAddress_ = peer.address().to_string();
    }
    touch();
    armIdleTimer();
    if (!alreadyRead.empty() && !connection_.receive({alreadyRead.data(), alreadyRead.size()})) {
      close();
      return;
    }
    answerInlineRequests();
    flush();
    doRead();
  }

  // Asks the peer to go away: GOAWAY naming the last stream received, then the connection ends
  // when those streams are answered (or after `shutdownGrace`). Safe from any thread.
  void shutdown() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_ || self->shuttingDown_) {
        return;
      }
      self->shuttingDown_ = true;
      self->connection_.goAway();
      self->flush();
      self->timer_.expires_after(self->options_.shutdownGrace);
      self->timer_.async_wait([self](boost::system::error_code ec) {
        if (!ec) {
          self->close();
        }
      });
    });
  }

  bool closed() const override { return closedFlag_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  void touch() { lastActivity_ = Clock::now(); }

  void armIdleTimer() {
    if (closed_ || shuttingDown_) {
      return;
    }
    timer_.expires_at(lastActivity_ + options_.idleTimeout);
    timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_ || self->shuttingDown_) {
        return;
      }
      const bool busy = self->connection_.pendingRequests() > 0 || self->writing_;
      if (busy) {
        self->touch();  // a running request counts as activity
      } else if (Clock::now() >= self->lastActivity_ + self->options_.idleTimeout) {
        self->shuttingDown_ = true;
        self->connection_.goAway();
        self->flush();
        self->closeAfterFlush_ = true;
        if (!self->writing_) {
          self->close();
        }
        return;
      }
      self->armIdleTimer();
    });
  }

  void doRead() {
    if (closed_) {
      return;
    }
    stream_.async_read_some(
        boost::asio::buffer(readBuffer_),
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec || self->closed_) {
            self->close();
            return;
          }
          self->touch();
          if (!self->connection_.receive({self->readBuffer_.data(), n})) {
            self->close();
            return;
          }
          self->answerInlineRequests();
          self->flush();
          if (!self->closed_ && !self->connection_.finished()) {
            self->doRead();
          }
        });
  }

  // Writes what the protocol has queued; one write at a time.
  void flush() {
    if (closed_ || writing_) {
      return;
    }
    writeBuffer_ = connection_.takeOutput();
    if (writeBuffer_.empty()) {
      if (connection_.finished() || closeAfterFlush_) {
        close();
      }
      return;
    }
    writing_ = true;
    boost::asio::async_write(
        stream_, boost::asio::buffer(writeBuffer_),
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
          self->writing_ = false;
          if (ec) {
            self->close();
            return;
          }
          self->touch();
          self->flush();
        });
  }

  void runOnWorker(std::int32_t id, Request request) {
    request.peerAddress = peerAddress_;
    if (options_.answersInline && options_.answersInline(request)) {
      // Answered once receive() has returned: not from inside nghttp2's callbacks.
      inlineRequests_.emplace_back(id, std::move(request));
      return;
    }
    boost::asio::post(
        workers_, [self = this->shared_from_this(), id, request = std::move(request)]() mutable {
          Response response;
          try {
            response = self->handler_(std::move(request));
          } catch (...) {
            response = internalErrorResponse();
          }
          boost::asio::post(self->stream_.get_executor(),
                            [self, id, response = std::move(response)]() mutable {
                              if (self->closed_) {
                                return;
                              }
                              self->connection_.respond(id, std::move(response));
                              self->touch();
                              self->flush();
                            });
        });
  }

  void answerInlineRequests() {
    auto requests = std::move(inlineRequests_);
    inlineRequests_.clear();
    for (auto& [id, request] : requests) {
      Response response;
      try {
        response = handler_(std::move(request));
      } catch (...) {
        response = internalErrorResponse();
      }
      connection_.respond(id, std::move(response));
    }
  }

  // Ends the connection at once; further completions see closed_ and stop.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    closedFlag_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket().close(ignored);
  }

  // The socket under the stream (under a beast::tcp_stream, too).
  auto& socket() {
    auto& lowest = boost::beast::get_lowest_layer(stream_);
    if constexpr (requires { lowest.socket(); }) {
      return lowest.socket();
    } else {
      return lowest;
    }
  }

  Stream stream_;
  SessionOptions options_;
  RequestHandler handler_;
  boost::asio::any_io_executor workers_;
  boost::asio::steady_timer timer_;
  Connection connection_;
  std::vector<char> readBuffer_ = std::vector<char>(16384);
  std::string writeBuffer_;
  std::vector<std::pair<std::int32_t, Request>> inlineRequests_;
  std::string peerAddress_;
  Clock::time_point lastActivity_{};
  bool writing_ = false;
  bool closed_ = false;
  bool shuttingDown_ = false;
  bool closeAfterFlush_ = false;
  std::atomic<bool> closedFlag_{false};
};

}  // namespace agent::http::h2
