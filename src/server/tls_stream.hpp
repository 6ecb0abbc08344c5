#pragma once
// A server-side TLS stream that lets OpenSSL read and write the socket itself (non-blocking), for
// Beast and the HTTP/2 session alike. Unlike Asio's ssl::stream it keeps no buffers of its own
// (Asio's holds four of about 17 kB each for every connection, idle or not): with the context's
// SSL_MODE_RELEASE_BUFFERS an idle connection holds only OpenSSL's connection state.
//
// Every operation runs on the socket's executor; a read and a write may be outstanding at once
// (as the HTTP/2 session does), but not two of a kind. Each completes with (error_code, bytes),
// never inside the call that started it.
#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace agent::server {

enum class TlsStep { Handshake, Read, Write, Shutdown };
enum class TlsWait { None, Readable, Writable };

class TlsStream {
 public:
  struct Source;  // what OpenSSL reads and writes: the socket, after the bytes read before
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  // `alreadyRead`: bytes of the connection read before (to tell TLS from plain HTTP); OpenSSL
  // gets them first.
  TlsStream(next_layer_type socket, SSL_CTX* context, std::string_view alreadyRead);
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return start(TlsStep::Handshake, nullptr, 0, std::forward<Handler>(handler));
  }
  // Sends close_notify and waits for the peer's.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return start(TlsStep::Shutdown, nullptr, 0, std::forward<Handler>(handler));
  }
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    auto first = boost::asio::buffer_sequence_begin(buffers);
    boost::asio::mutable_buffer b =
        first == boost::asio::buffer_sequence_end(buffers) ? boost::asio::mutable_buffer() : *first;
    return start(TlsStep::Read, b.data(), b.size(), std::forward<Handler>(handler));
  }
  // Writes from the first buffer of `buffers` only (as Asio's stream does): one TLS record.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    boost::asio::const_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::const_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    return start(TlsStep::Write, const_cast<void*>(b.data()), b.size(),
                 std::forward<Handler>(handler));
  }

  // One try of `step` without waiting: TlsWait::None when it finished (its outcome in `ec` and
  // `bytes`), else what the socket must become first.
  TlsWait attempt(TlsStep step, void* data, std::size_t size, boost::system::error_code& ec,
                  std::size_t& bytes);

 private:
  struct Op {
    TlsStream* stream;
    TlsStep step;
    void* data;
    std::size_t size;
    enum class State { Start, Waiting, Finished } state = State::Start;
    boost::system::error_code result{};
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (state == State::Finished) {
        return self.complete(result, bytes);
      }
      if (ec) {
        return self.complete(ec, 0);  // the wait failed: the socket was closed or cancelled
      }
      bool first = state == State::Start;
      TlsWait wait = stream->attempt(step, data, size, result, bytes);
      if (wait == TlsWait::None) {
        if (first) {
          state = State::Finished;  // never complete inside the starting call
          return boost::asio::post(stream->get_executor(), std::move(self));
        }
        return self.complete(result, bytes);
      }
      state = State::Waiting;
      stream->socket_.async_wait(wait == TlsWait::Readable ? boost::asio::socket_base::wait_read
                                                           : boost::asio::socket_base::wait_write,
                                 std::move(self));
    }
  };

  template <class Handler>
  auto start(TlsStep step, void* data, std::size_t size, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        Op{this, step, data, size}, handler, socket_);
  }

  next_layer_type socket_;
  std::unique_ptr<Source> source_;
  SSL* ssl_ = nullptr;
};

}  // namespace agent::server
