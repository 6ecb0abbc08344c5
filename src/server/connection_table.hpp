#pragma once
// The one registry of open connections and the bound on them, whoever they are: below the
// descriptor limit, with an old or idle connection that has not proved an owner key making room
// for a new one, as keep-alive connections are reused; connections that have sent nothing yet
// compete only among themselves. The table also stops them, evicts them and reclaims memory from
// them (the bytes they hold are counted in byte_budgets.hpp).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lanes/request_sink.hpp"

namespace agent::server {

// Open connections that have sent something at most, whatever the descriptor limit: an idle TLS
// connection costs tens of kilobytes, and this many keep the agent well under its memory budget.
inline constexpr std::size_t kMaxConnections = 256;
// Open connections that have sent nothing yet at most, besides those. Such a connection holds no
// TLS state and no buffer (about 2 kB in all), so a flood of them is cheap to hold; the larger
// their share, the longer a slow client's first bytes may take under such a flood.
inline constexpr std::size_t kMaxSilentConnections = 1024;
// Descriptors kept free of connections: the database pool, tool pipes, registry connections,
// files and the log.
inline constexpr std::uint64_t kReservedDescriptors = 128;
// The cap on connections that have sent something, under a descriptor limit.
std::size_t connectionCap(std::uint64_t descriptorLimit);
// The cap on connections that have sent nothing yet, under a descriptor limit: what the limit
// leaves beside connectionCap, at most kMaxSilentConnections.
std::size_t silentConnectionCap(std::uint64_t descriptorLimit);

// A connection idle this long may be closed for a newcomer before the ones opened after it.
inline constexpr std::chrono::seconds kEvictableIdle{1};
// A stranger with a request in progress is closed for a newcomer only once open this long.
inline constexpr std::chrono::seconds kSettledAge{1};

// What the admission decision knows of one open connection.
struct ConnectionState {
  std::chrono::steady_clock::time_point lastActivity;
  bool busy = false;  // a request of it is being handled or answered
  std::chrono::steady_clock::time_point opened;
  // Once `owner`: when it last sent a request whose bearer token verified against an owner key.
  std::chrono::steady_clock::time_point lastVouched;
  bool owner = false;
  bool silent = false;  // not a byte has arrived from it yet
};

// The two shares of the connection table: connections that have sent nothing yet, and the others.
enum class Share { Silent, Heard };

// Which open connection to close at `now` so that the share `room` has room for one more.
// A silent share needs room: the silent connection opened first; never one that has sent
// something, however idle.
// The heard share needs room: never a silent one, and of those that have not proved an owner key
// - first one idle for kEvictableIdle with nothing in progress, the longest idle first;
// - then one open for kSettledAge that has a request in progress, the oldest first: a flood of
//   busy connections (forged tokens, say) cannot hold the table for itself;
// - then one with nothing in progress, the longest without a byte read: a connection still being
//   set up counts from its last read, so a flood of new connections must open as many as the cap
//   after it to close it.
// A stranger younger than kSettledAge with a request in progress is kept: the owner's new
// connection, once its first request is read, stays until that request's token is checked.
// Last, of the owner's, the one longest without a request that verified, if none of its requests
// is in progress. None when every connection is kept.
std::optional<std::size_t> pickEviction(std::span<const ConnectionState> open, Share room,
                                        std::chrono::steady_clock::time_point now);

// Memory reclaim closes at most one connection this often, however many refusals ask for it.
inline constexpr std::chrono::milliseconds kReclaimInterval{10};

// What the table may ask of one open connection (HTTP/1.1, or the HTTP/2 session it became).
// stop, evict and idleStrangerSince may come from any thread and only hand the work to the
// connection's own executor; none may end the connection there and then.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // The server is stopping: a request in progress keeps the connection until its answer is
  // written (HTTP/2: after a GOAWAY); an idle connection closes at once.
  virtual void stop() = 0;
  // Closes the connection to make room for another one.
  virtual void evict() = 0;
  // Closes the socket at once; only called while no I/O thread runs.
  virtual void forceClose() = 0;
  // When the peer was last active, if the connection holds bytes of the shared HTTP/2 budgets
  // and has not proved an owner key: what memory reclaim may close.
  virtual std::optional<std::chrono::steady_clock::time_point> idleStrangerSince() const {
    return std::nullopt;
  }
};

class ConnectionTable;

// One open connection's entry in the table; it leaves the table when destroyed.
class ConnectionSlot final : public lanes::ClientEntry {
 public:
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void touch();
  void setBusy(bool busy) { busy_.store(busy, std::memory_order_relaxed); }
  // A request of this connection carried a bearer token that verified against an owner key.
  void vouch() override;
  // True once vouch() was called: the connection has proved an owner key.
  bool provedOwner() const { return owner_.load(std::memory_order_relaxed); }
  // The connection's first bytes have arrived: it moves to the heard share, where a connection
  // may have to make room for it. False when none can (every other one is kept): the connection
  // must then close, as a newcomer is refused.
  bool hear();
  // The connection's socket is closed (or about to be): the table no longer looks into it.
  void socketClosed() { fd_.store(-1, std::memory_order_relaxed); }
  // What the table asks of the connection from now on (the HTTP/2 session replaces the
  // connection that handed it over); held weakly. Once the server is stopping, it is told to stop
  // at once.
  void setControl(std::weak_ptr<ConnectionControl> control);

 private:
  friend class ConnectionTable;
  ConnectionSlot(ConnectionTable& table, int fd);
  ConnectionState state() const;

  // Which of the table's lists the slot is in.
  enum class List { Silent, Heard, Leaving };

  ConnectionTable& table_;
  List list_;
  std::list<ConnectionSlot*>::iterator position_;
  std::atomic<std::int64_t> lastActivity_;
  const std::int64_t opened_;
  std::atomic<std::int64_t> lastVouched_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> owner_{false};
  std::atomic<int> fd_;
  std::weak_ptr<ConnectionControl> control_;  // guarded by the table's lock
};

class ConnectionTable {
 public:
  // `cap` connections that have sent something and `silentCap` that have not, at most.
  // `onEmpty` is called (outside the table's lock) each time the last open connection leaves.
  ConnectionTable(std::size_t cap, std::size_t silentCap, std::function<void()> onEmpty = {})
      : cap_(cap), silentCap_(silentCap), onEmpty_(std::move(onEmpty)) {}

  // A slot for a new connection on socket `fd` (-1 for none): silent unless bytes already wait in
  // it. When its share is full, the connection pickEviction names is told to close to make room;
  // null when there is none, or once the server is stopping. A silent connection that
  // pickEviction names but whose socket has bytes waiting is not closed: it moves to the heard
  // share, and the next is named.
  std::shared_ptr<ConnectionSlot> admit(int fd = -1);

  // The server is stopping: admits no more and tells every open connection to stop.
  void stopAll();
  // Closes every open connection's socket; only while no I/O thread runs.
  void forceCloseAll();
  // Memory is short at `now`: closes the connection whose peer has been idle longest, if it holds
  // budget bytes, has not proved an owner key and has been idle for kEvictableIdle; at most once
  // per kReclaimInterval.
  void reclaim(std::chrono::steady_clock::time_point now);

  std::size_t open() const;
  // Connections that have sent something, at most: the ones that may have requests.
  std::size_t cap() const { return cap_; }

 private:
  friend class ConnectionSlot;
  using List = ConnectionSlot::List;
  void remove(ConnectionSlot& slot);
  bool hear(ConnectionSlot& slot);
  void setControl(ConnectionSlot& slot, std::weak_ptr<ConnectionControl> control);
  std::shared_ptr<ConnectionSlot> admitLocked(int fd);
  // Under the lock: the controls of every open connection that still has one.
  std::vector<std::shared_ptr<ConnectionControl>> controlsLocked() const;
  // Outside the lock: tells the connections evict() named to close.
  static void tellEvicted(std::vector<std::weak_ptr<ConnectionControl>> evicted);
  // Under the lock: closes connections until `room` holds at most `limit` (not counting
  // `except`); false when none can be closed.
  bool makeRoom(Share room, std::size_t limit, const ConnectionSlot* except);
  void moveTo(ConnectionSlot& slot, List to);
  void evict(ConnectionSlot& slot);
  std::list<ConnectionSlot*>& list(List which) {
    return which == List::Silent ? silent_ : which == List::Heard ? heard_ : leaving_;
  }

  const std::size_t cap_;
  const std::size_t silentCap_;
  std::function<void()> onEmpty_;
  mutable std::mutex mutex_;
  // Each newest first: the silent connections (so in the order they opened), those that have
  // sent something, and those told to close that have not yet gone. Guarded by mutex_, as is
  // each slot's place in them.
  std::list<ConnectionSlot*> silent_;
  std::list<ConnectionSlot*> heard_;
  std::list<ConnectionSlot*> leaving_;
  std::vector<ConnectionState> states_;
  std::vector<ConnectionSlot*> candidates_;
  // The connections named to close under the lock, told once it is released (a control held
  // there may be the connection's last owner, whose end takes the lock).
  std::vector<std::weak_ptr<ConnectionControl>> evicted_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastReclaim_{};
};

}  // namespace agent::server
