/*
 * Drives OpenSSL over a non-blocking socket through a custom BIO. attempt() runs one OpenSSL call,
 * which comes back into bioRead() and bioWrite(); when the socket would block, they set a retry
 * flag that attempt() turns into the readiness to wait for, and the caller then repeats the step.
 * Bytes read before the stream existed are served ahead of the socket.
 */
#include "server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace agent::server {

namespace net = boost::asio;

// Held on the heap, so the pointer stored in the BIO stays valid when the TlsStream moves.
struct TlsStream::Source {
  int fd = -1;
  std::string before;  // read before the stream began, handed to OpenSSL first
  std::size_t used = 0;
};

namespace {

TlsStream::Source* sourceOf(BIO* bio) { return static_cast<TlsStream::Source*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int length) {
  // A retry flag left from an earlier call would make a hard failure look like a wait.
  BIO_clear_retry_flags(bio);
  // Without MSG_NOSIGNAL, sending to a connection the peer has closed raises SIGPIPE, which by
  // default ends the process.
  ssize_t n = ::send(sourceOf(bio)->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  }
  return -1;
}

int bioRead(BIO* bio, char* out, int length) {
  BIO_clear_retry_flags(bio);
  auto* source = sourceOf(bio);
  if (source->used < source->before.size()) {
    // With 8 bytes held and `length` 5, the first call gives 5, the second the last 3, and the
    // third reads the socket.
    std::size_t n =
        std::min(static_cast<std::size_t>(length), source->before.size() - source->used);
    std::memcpy(out, source->before.data() + source->used, n);
    source->used += n;
    if (source->used == source->before.size()) {
      std::string().swap(source->before);  // its memory goes (assigning "" would keep it)
      source->used = 0;
    }
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(source->fd, out, static_cast<std::size_t>(length), 0);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return -1;
}

// OpenSSL flushes during the handshake and takes 0 as failure; nothing is buffered here, so
// success is immediate.
long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Built once, on first use, and shared by every stream; initialisation of a local static is
  // thread-safe.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "agent socket");
    if (m == nullptr) {
      throw std::bad_alloc();
    }
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// A larger size is cut to INT_MAX, so the caller sees a partial transfer.
int clampedSize(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
}

}  // namespace

TlsStream::TlsStream(next_layer_type socket, SSL_CTX* context, std::string_view alreadyRead)
    : socket_(std::move(socket)), source_(std::make_unique<Source>()) {
  if (!socket_.native_non_blocking()) {  // an asynchronous operation has made it so already
    boost::system::error_code ignored;
    socket_.native_non_blocking(true, ignored);
  }
  source_->fd = socket_.native_handle();
  source_->before.assign(alreadyRead);
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    // The destructor does not run when the constructor throws, so `ssl_` is freed here; SSL_free
    // accepts null.
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, source_.get());
  // Passing the same BIO for both directions hands over its single reference, and SSL_free
  // releases it.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // A write may finish after part of the data, and a retry may pass the same bytes at another
  // address.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Clearing the source's `ssl_` leaves one owner to free it. The descriptor does not change in the
// move, so `Source::fd` stays right.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      source_(std::move(other.source_)),
      ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
}

TlsWait TlsStream::attempt(TlsStep step, void* data, std::size_t size,
                           boost::system::error_code& ec, std::size_t& bytes) {
  ec = {};
  bytes = 0;
  if ((step == TlsStep::Read || step == TlsStep::Write) && size == 0) {
    return TlsWait::None;
  }
  // `Source::fd` keeps its number after a close, and the system may have given that number to
  // another connection.
  if (!socket_.is_open()) {
    ec = net::error::bad_descriptor;
    return TlsWait::None;
  }
  // SSL_get_error() also looks at this thread's error queue, where another connection's leftovers
  // would be misread; the zeroed errno lets the syscall case tell an error from a plain end of
  // stream.
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (step) {
    case TlsStep::Handshake:
      r = SSL_do_handshake(ssl_);
      break;
    case TlsStep::Read:
      r = SSL_read_ex(ssl_, data, static_cast<std::size_t>(clampedSize(size)), &bytes);
      break;
    case TlsStep::Write:
      r = SSL_write_ex(ssl_, data, static_cast<std::size_t>(clampedSize(size)), &bytes);
      break;
    case TlsStep::Shutdown:
      r = SSL_shutdown(ssl_);
      if (r == 0) {
        r = SSL_shutdown(ssl_);  // ours is sent: now the peer's
      }
      break;
  }
  if (r == 1) {
    return TlsWait::None;
  }
  bytes = 0;
  int error = SSL_get_error(ssl_, r);
  switch (error) {
    // The direction wanted need not match the step: a handshake waits for both in turn.
    case SSL_ERROR_WANT_READ:
      return TlsWait::Readable;
    case SSL_ERROR_WANT_WRITE:
      return TlsWait::Writable;
    case SSL_ERROR_ZERO_RETURN:
      ec = net::error::eof;
      return TlsWait::None;
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error(); e != 0) {
        ec = boost::system::error_code(static_cast<int>(e), net::error::get_ssl_category());
      } else if (errno != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
      } else {
        ec = net::ssl::error::stream_truncated;  // the peer closed without close_notify
      }
      return TlsWait::None;
    default: {
      unsigned long e = ERR_get_error();
      // OpenSSL 3 reports a missing close_notify here rather than as a syscall error; both give
      // the same code, which worthReporting() keeps quiet.
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = net::ssl::error::stream_truncated;
      } else {
        ec = boost::system::error_code(static_cast<int>(e), net::error::get_ssl_category());
      }
      return TlsWait::None;
    }
  }
}

}  // namespace agent::server
