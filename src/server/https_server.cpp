#include "server/https_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lanes/work_lanes.hpp"
#include "server/connection_env.hpp"
#include "server/idle_memory.hpp"
#include "server/io_threads.hpp"
#include "server/listen_endpoint.hpp"
#include "server/request_path.hpp"
#include "server/tls_context.hpp"
#include "server/tls_handshake.hpp"
#include "sys/fd_limit.hpp"
#include "sys/memory.hpp"

namespace agent::server {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// How often the stop looks whether every connection has closed.
constexpr std::chrono::milliseconds kStopPoll{10};

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

std::optional<std::size_t> LineThrottle::pass(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

class HttpsServer::Impl {
 public:
  Impl(ServerOptions options, std::unique_ptr<lanes::RequestSink> sink)
      : bodies_(options.maxHeldBodyBytes),
        ios_(defaultCount(options.ioThreads, 1, 1),
             [this](std::string_view what) { report(what); }),
        io_(ios_.context(0)),
        options_(std::move(options)),
        sink_(std::move(sink)) {}

  void run();
  void stop();
  // True when stop() left a handler running: everything here must then stay allocated.
  bool leftRunning() const { return leftRunning_; }

 private:
  // One per I/O context, all on the one listening socket (the others hold duplicates of its
  // descriptor): each context accepts the connections it then serves, so none is handed from
  // thread to thread, and whichever thread is free takes the next one.
  struct Acceptor {
    explicit Acceptor(net::io_context& io) : socket(io), pause(io) {}
    tcp::acceptor socket;
    net::steady_timer pause;
  };

  void bind();
  void accept(Acceptor& a);
  void onAccept(Acceptor& a, boost::system::error_code ec, tcp::socket socket);
  void reportAcceptFailure(const boost::system::error_code& ec);
  void shutDown();
  void report(std::string_view what) { sink_->reportFailure(what); }
  // Before a new try at starting an I/O thread; true when the server is told to stop meanwhile.
  bool waitToRetry();
  void askForTrim(bool renewThreads);

  std::atomic<bool> stopping_{false};
  // Before io_: the connections its queued handlers own leave the table and give their body
  // bytes back when they go with it.
  ByteBudget bodies_;
  std::optional<ConnectionTable> table_;
  // They come before the rest so that they go after it: the connections their queued handlers
  // own must still find everything else alive.
  IoThreads ios_;
  // The first context: the server's own timers.
  net::io_context& io_;
  ServerOptions options_;
  std::unique_ptr<lanes::RequestSink> sink_;
  std::optional<ServerTlsContext> tls_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::unique_ptr<lanes::WorkLanes> lanes_;
  std::optional<RequestPath> requests_;
  std::optional<ConnectionEnv> env_;
  SharedBudgets budgets_;

  std::mutex acceptLogMutex_;
  LineThrottle acceptLog_{kAcceptErrorLogInterval};

  IdleMemory idleMemory_{io_, [this] { return table_->open(); },
                         [this](bool renewThreads) { askForTrim(renewThreads); }};

  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  bool stopRequested_ = false;
  PendingTrim pendingTrim_;
  bool finished_ = false;
  bool leftRunning_ = false;
};

void HttpsServer::Impl::bind() {
  auto [endpoint, v6only] = listenEndpoint(
      options_.host, options_.port, [this](const std::string& name, unsigned short port) {
        tcp::resolver resolver(io_);
        auto results = resolver.resolve(name, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
        if (results.empty()) {
          throw std::runtime_error("cannot resolve the listen host " + name);
        }
        return results.begin()->endpoint();
      });
  auto& first = *acceptors_.emplace_back(std::make_unique<Acceptor>(io_));
  first.socket.open(endpoint.protocol());
  first.socket.set_option(net::socket_base::reuse_address(true));
  if (endpoint.protocol() == tcp::v6()) {
    first.socket.set_option(net::ip::v6_only(v6only));
  }
  boost::system::error_code ec;
  first.socket.bind(endpoint, ec);
  if (ec) {
    throw std::system_error(ec, "cannot bind port " + std::to_string(options_.port));
  }
  first.socket.listen(net::socket_base::max_listen_connections);
  for (std::size_t i = 1; i < ios_.size(); ++i) {
    int fd = ::fcntl(first.socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      throw std::system_error(errno, std::system_category(), "cannot share the listening socket");
    }
    auto& other = *acceptors_.emplace_back(std::make_unique<Acceptor>(ios_.context(i)));
    other.socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      throw std::system_error(ec, "cannot share the listening socket");
    }
  }
}

void HttpsServer::Impl::accept(Acceptor& a) {
  a.socket.async_accept([this, &a](boost::system::error_code ec, tcp::socket socket) {
    onAccept(a, ec, std::move(socket));
  });
}

void HttpsServer::Impl::reportAcceptFailure(const boost::system::error_code& ec) {
  std::optional<std::size_t> held;
  {
    std::lock_guard lock(acceptLogMutex_);
    held = acceptLog_.pass(std::chrono::steady_clock::now());
  }
  // One line a second at most, however often it fails.
  if (held) {
    std::string line = "accept: " + ec.message();
    if (*held > 0) {
      line += " (" + std::to_string(*held) + " more since the last line)";
    }
    report(line);
  }
}

void HttpsServer::Impl::onAccept(Acceptor& a, boost::system::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !a.socket.is_open()) {
    return;
  }
  if (ec) {
    if (ec == net::error::connection_aborted) {
      return accept(a);
    }
    reportAcceptFailure(ec);
    if (outOfDescriptors(ec)) {
      // The pending connections stay in the backlog until descriptors are free again.
      a.pause.expires_after(kAcceptPause);
      a.pause.async_wait([this, &a](boost::system::error_code wec) {
        if (!wec && !stopping_) {
          accept(a);
        }
      });
      return;
    }
    return accept(a);
  }
  auto slot = table_->admit(socket.native_handle());
  if (!slot) {
    // Every open connection of its share is kept: this one cannot be served now.
    boost::system::error_code ignored;
    socket.close(ignored);
    return accept(a);
  }
  // Answers and handshake flights go out at once: with Nagle's algorithm a small write waits for
  // the peer's delayed acknowledgement of the one before (tens of milliseconds).
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Not make_shared: its slot holds the connection weakly, and a weak reference to a make_shared
  // object keeps the object's whole memory until the reference goes, scattered over the heap
  // where it pins pages the trim cannot give back.
  std::shared_ptr<TlsHandshake> c(new TlsHandshake(*env_, std::move(socket), std::move(slot)));
  c->start();
  idleMemory_.accepted();
  accept(a);
}

// The trim runs on the thread of run(), not on an I/O thread it would hold up, after renewing
// the I/O threads if `renewThreads`.
void HttpsServer::Impl::askForTrim(bool renewThreads) {
  std::lock_guard lock(stateMutex_);
  pendingTrim_.ask(renewThreads);
  stateCv_.notify_all();
}

bool HttpsServer::Impl::waitToRetry() {
  std::unique_lock lock(stateMutex_);
  return stateCv_.wait_for(lock, kAcceptPause, [&] { return stopRequested_; });
}

void HttpsServer::Impl::run() {
  try {
    tls_.emplace(options_.certFile, options_.keyFile, options_.alpnProtocols);
    bind();
  } catch (...) {
    std::lock_guard lock(stateMutex_);
    finished_ = true;
    stateCv_.notify_all();
    throw;
  }
  std::uint64_t descriptors = sys::raiseDescriptorLimit();
  // A cap given in the options holds for each share.
  table_.emplace(
      options_.maxConnections > 0 ? options_.maxConnections : connectionCap(descriptors),
      options_.maxConnections > 0 ? options_.maxConnections : silentConnectionCap(descriptors),
      [this] { idleMemory_.lastConnectionGone(); });
  // Up to the cap on each context: the connections spread over the contexts as the threads
  // happen to be free, so one context may take most of them. About 45 kB a context.
  ios_.reserveDescriptorStates(table_->cap());
  lanes::LaneSizes sizes;
  sizes.quickQueue = table_->cap() * lanes::kQuickPerConnection;
  sizes.ownerToolWorkers = defaultCount(options_.workerThreads, 2, lanes::kOwnerToolWorkers);
  sizes.publicWorkers = std::min(sizes.publicWorkers, sizes.ownerToolWorkers);
  lanes_ = std::make_unique<lanes::WorkLanes>(*sink_, sizes);
  requests_.emplace(*sink_, *lanes_);
  env_.emplace(ConnectionEnv{tls_->context(), options_.idleTimeout, *requests_, bodies_, *table_,
                             budgets_, [this](std::string_view what) { report(what); }});
  if (options_.onListening) {
    options_.onListening(acceptors_.front()->socket.local_endpoint().port());
  }
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  for (std::size_t i = 0; i < ios_.size(); ++i) {
    work.push_back(net::make_work_guard(ios_.context(i)));
  }
  for (auto& a : acceptors_) {
    accept(*a);
  }
  ios_.start([this] { return waitToRetry(); });
  for (;;) {
    std::unique_lock lock(stateMutex_);
    stateCv_.wait(lock, [&] { return stopRequested_ || pendingTrim_.trim; });
    if (stopRequested_) {
      break;
    }
    bool renew = *pendingTrim_.take();
    lock.unlock();
    if (renew) {
      ios_.renew([this] { return waitToRetry(); });
    }
    sys::releaseFreeMemory();
    // Then each I/O thread gives back the free end of its heap, which the trim leaves.
    for (std::size_t i = 0; i < ios_.size(); ++i) {
      net::post(ios_.context(i), [] { sys::releaseThreadHeapEnd(); });
    }
  }
  work.clear();
  shutDown();
}

// Closes the listening socket and lets the requests in progress be answered within the grace
// (each connection closes once its answer is written; idle ones close at once; an HTTP/2
// connection refuses its streams not yet handed out). Then the lanes drop the work not yet
// started, which each connection refuses (HTTP/2: RST_STREAM REFUSED_STREAM; HTTP/1.1: 503), and
// wait kStopEndedWorkWait for the work still running; only once the answers of that work are
// written (kStopFlushWait at most) do the I/O threads end and the connections left close.
void HttpsServer::Impl::shutDown() {
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& a : acceptors_) {
    net::post(a->socket.get_executor(), [&a = *a] {
      boost::system::error_code ec;
      a.socket.close(ec);
      a.pause.cancel();
    });
  }
  idleMemory_.stop();
  stopping_ = true;
  // The table admits no connection from now on; each open one is told (an HTTP/2 connection
  // gets its GOAWAY and answers the streams it has), and so is one that starts or hands over to
  // HTTP/2 later.
  table_->stopAll();
  // Every connection leaves the table once it has closed and no work of it is out.
  auto drain = [this](std::chrono::steady_clock::time_point until) {
    while (table_->open() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kStopPoll);
    }
  };
  drain(deadline);
  // The I/O threads still run: the answers of the work that ends meanwhile, and the refusals of
  // the work dropped, reach their connections.
  const bool ended = lanes_->join(deadline + kStopEndedWorkWait);
  drain(std::chrono::steady_clock::now() + kStopFlushWait);
  ios_.stop();
  for (auto& a : acceptors_) {
    boost::system::error_code ec;
    a->socket.close(ec);
  }
  table_->forceCloseAll();
  if (!ended) {
    // A handler is still running (a tool that does not end): its thread keeps what it uses,
    // which is therefore left allocated for the rest of the process.
    report("stop: a request was still running after the grace time; left to finish");
    leftRunning_ = true;
  }
  std::lock_guard lock(stateMutex_);
  finished_ = true;
  stateCv_.notify_all();
}

void HttpsServer::Impl::stop() {
  std::unique_lock lock(stateMutex_);
  if (finished_) {
    return;
  }
  stopRequested_ = true;
  stateCv_.notify_all();
  stateCv_.wait(lock, [&] { return finished_; });
}

HttpsServer::HttpsServer(ServerOptions options, std::unique_ptr<lanes::RequestSink> sink)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(sink))) {}

HttpsServer::~HttpsServer() {
  stop();
  if (impl_->leftRunning()) {
    // The running handler's thread still uses the lanes, the request sink and, when it answers,
    // the I/O context: they stay for the rest of the process, held where a leak check sees them.
    static auto* const kept = new std::vector<std::unique_ptr<Impl>>();
    static std::mutex keptMutex;
    std::lock_guard lock(keptMutex);
    kept->push_back(std::move(impl_));
  }
}

void HttpsServer::run() { impl_->run(); }
void HttpsServer::stop() { impl_->stop(); }

}  // namespace agent::server
