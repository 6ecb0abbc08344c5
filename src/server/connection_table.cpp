/*
 * Decides whether a new socket gets a place among the open connections and which existing one
 * gives way. Slots sit in one of three lists, silent, heard or leaving, and changes to the lists
 * happen under one mutex, while a slot's times and flags are atomics its connection updates
 * without it. Admission and a connection's first bytes both go through makeRoom, which snapshots
 * slots, lets pickEviction choose and queues the victims. Controls are called only after the mutex
 * is released, because a connection ending takes it again through remove.
 */
#include "server/connection_table.hpp"

#include "server/socket_checks.hpp"

#include <algorithm>
#include <vector>

namespace agent::server {

namespace {

// A plain integer, so that a slot can keep its times in lock-free-style atomics;
// ConnectionSlot::state turns them back into time points.
std::int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

// At least a handful of each kind even under an absurdly low limit, so the owner can still get in.
constexpr std::uint64_t kCapFloor = 8;

// The comparison comes first because the subtraction is unsigned: a limit of 100 would otherwise
// wrap to a huge room instead of 0.
std::uint64_t connectionRoom(std::uint64_t descriptorLimit) {
  return descriptorLimit > kReservedDescriptors ? descriptorLimit - kReservedDescriptors : 0;
}

}  // namespace

// A limit of 1024 leaves room for 896, cut to 256; a limit of 130 leaves 2, raised to 8.
std::size_t connectionCap(std::uint64_t descriptorLimit) {
  std::uint64_t room = std::max(connectionRoom(descriptorLimit), kCapFloor);
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, kMaxConnections));
}

// Takes what connectionCap leaves: 896 - 256 = 640 under a limit of 1024. When the floor has
// lifted the heard cap above the room, nothing is left and this share gets its own floor of 8.
std::size_t silentConnectionCap(std::uint64_t descriptorLimit) {
  std::uint64_t room = connectionRoom(descriptorLimit);
  std::uint64_t heard = connectionCap(descriptorLimit);
  std::uint64_t left = room > heard ? room - heard : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, kCapFloor, kMaxSilentConnections));
}

std::optional<std::size_t> pickEviction(std::span<const ConnectionState> open, Share room,
                                        std::chrono::steady_clock::time_point now) {
  // Lower ranks go first; within a rank, the earliest time.
  enum class Rank { Silent, IdleStranger, SettledBusyStranger, Stranger, IdleOwner, Kept };
  // The enum's order is the policy, since ranks are compared with <. Slots of the other share come
  // out as Kept, so a caller may pass a mixed span.
  auto rankOf = [now, room](const ConnectionState& c) {
    if (c.silent != (room == Share::Silent)) {
      return Rank::Kept;  // the other share
    }
    if (c.silent) {
      return Rank::Silent;
    }
    if (c.owner) {
      return c.busy ? Rank::Kept : Rank::IdleOwner;
    }
    if (c.busy) {
      return now - c.opened >= kSettledAge ? Rank::SettledBusyStranger : Rank::Kept;
    }
    return now - c.lastActivity >= kEvictableIdle ? Rank::IdleStranger : Rank::Stranger;
  };
  // The time that breaks ties must suit the rank: last read for strangers with nothing in
  // progress, last verified request for owners, opening time for silent and busy ones.
  auto timeOf = [](const ConnectionState& c, Rank rank) {
    if (rank == Rank::IdleStranger || rank == Rank::Stranger) {
      return c.lastActivity;
    }
    return rank == Rank::IdleOwner ? c.lastVouched : c.opened;
  };
  std::optional<std::size_t> pick;
  Rank pickRank = Rank::Kept;
  for (std::size_t i = 0; i < open.size(); ++i) {
    Rank rank = rankOf(open[i]);
    if (rank == Rank::Kept) {
      continue;
    }
    // On equal rank and time the earlier index stays picked, so the order of the span settles
    // exact ties.
    if (!pick || rank < pickRank ||
        (rank == pickRank && timeOf(open[i], rank) < timeOf(open[*pick], pickRank))) {
      pick = i;
      pickRank = rank;
    }
  }
  return pick;
}

// opened_ is read from lastActivity_, which works because lastActivity_ is declared, and so
// initialised, before it. The slot calls itself Silent but is in no list until admitLocked links
// it.
ConnectionSlot::ConnectionSlot(ConnectionTable& table, int fd)
    : table_(table),
      list_(List::Silent),
      lastActivity_(ticks(std::chrono::steady_clock::now())),
      opened_(lastActivity_.load(std::memory_order_relaxed)),
      fd_(fd) {}

ConnectionSlot::~ConnectionSlot() { table_.remove(*this); }

void ConnectionSlot::touch() {
  lastActivity_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
}

void ConnectionSlot::vouch() {
  // Each further call renews this time, which moves the connection back in the order among idle
  // owners; owner_ is never cleared.
  lastVouched_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  owner_.store(true, std::memory_order_relaxed);
}

bool ConnectionSlot::hear() {
  touch();
  return table_.hear(*this);
}

void ConnectionSlot::setControl(std::weak_ptr<ConnectionControl> control) {
  table_.setControl(*this, std::move(control));
}

// Under the table's lock (for list_).
ConnectionState ConnectionSlot::state() const {
  auto at = [](const std::atomic<std::int64_t>& t) {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(t.load(std::memory_order_relaxed)));
  };
  const auto opened =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(opened_));
  // Positional: the values must follow the order of the fields in ConnectionState.
  return {at(lastActivity_), busy_.load(std::memory_order_relaxed),  opened,
          at(lastVouched_),  owner_.load(std::memory_order_relaxed), list_ == List::Silent};
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admit(int fd) {
  std::shared_ptr<ConnectionSlot> slot;
  std::vector<std::weak_ptr<ConnectionControl>> evicted;
  {
    std::lock_guard lock(mutex_);
    slot = admitLocked(fd);
    evicted.swap(evicted_);
  }
  tellEvicted(std::move(evicted));
  return slot;
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admitLocked(int fd) {
  if (stopping_) {
    return nullptr;
  }
  const bool silent = !bytesWaiting(fd);
  if (silent) {
    // Asking for one below the cap leaves the newcomer's place free. The zero test guards the
    // unsigned subtraction, which would otherwise turn a cap of 0 into no limit.
    if (silentCap_ == 0 || !makeRoom(Share::Silent, silentCap_ - 1, nullptr)) {
      return nullptr;
    }
    // Silent ones found with bytes waiting have moved over; over the cap there, the heard share
    // makes room as it can (the total stays within both caps either way).
    makeRoom(Share::Heard, cap_, nullptr);
  } else if (cap_ == 0 || !makeRoom(Share::Heard, cap_ - 1, nullptr)) {
    return nullptr;
  }
  // Plain new, as the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<ConnectionSlot> slot(new ConnectionSlot(*this, fd));
  // The lists hold raw pointers and own nothing; the slot's destructor unlinks it. It enters the
  // silent list first to match its initial list_, then moves if bytes were waiting.
  silent_.push_front(slot.get());
  slot->position_ = silent_.begin();
  if (!silent) {
    moveTo(*slot, List::Heard);
  }
  return slot;
}

bool ConnectionTable::hear(ConnectionSlot& slot) {
  bool heard = true;
  std::vector<std::weak_ptr<ConnectionControl>> evicted;
  {
    std::lock_guard lock(mutex_);
    // Later calls change nothing: they return true while the slot is in the heard list and false
    // once it has been told to leave.
    if (slot.list_ != List::Silent) {
      return slot.list_ == List::Heard;
    }
    moveTo(slot, List::Heard);
    // The slot is already in the heard list, so it is passed as the exception and cannot be its
    // own victim. With a cap of 256 and 256 others, one of those must go.
    if (cap_ == 0 || !makeRoom(Share::Heard, cap_ - 1, &slot)) {
      // Every other connection is kept: this one goes, as a newcomer would be refused.
      moveTo(slot, List::Leaving);
      heard = false;
    }
    evicted.swap(evicted_);
  }
  tellEvicted(std::move(evicted));
  return heard;
}

void ConnectionTable::tellEvicted(std::vector<std::weak_ptr<ConnectionControl>> evicted) {
  for (auto& w : evicted) {
    if (auto c = w.lock()) {
      c->evict();
    }
  }
}

void ConnectionTable::setControl(ConnectionSlot& slot, std::weak_ptr<ConnectionControl> control) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    slot.control_ = control;
    // Read under the same lock that stores the control: either stopAll finds the control in the
    // slot, or this sees stopping_ set and delivers the stop itself.
    stopping = stopping_;
  }
  if (stopping) {
    if (auto c = control.lock()) {
      c->stop();
    }
  }
}

// Returns strong references for the callers to use and drop after unlocking; dropping the last one
// under the mutex could run remove and deadlock.
std::vector<std::shared_ptr<ConnectionControl>> ConnectionTable::controlsLocked() const {
  std::vector<std::shared_ptr<ConnectionControl>> live;
  for (const auto* from : {&silent_, &heard_, &leaving_}) {
    for (const ConnectionSlot* slot : *from) {
      if (auto c = slot->control_.lock()) {
        live.push_back(std::move(c));
      }
    }
  }
  return live;
}

void ConnectionTable::stopAll() {
  std::vector<std::shared_ptr<ConnectionControl>> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    live = controlsLocked();
  }
  for (auto& c : live) {
    c->stop();
  }
}

void ConnectionTable::forceCloseAll() {
  std::vector<std::shared_ptr<ConnectionControl>> live;
  {
    std::lock_guard lock(mutex_);
    live = controlsLocked();
  }
  for (auto& c : live) {
    c->forceClose();
  }
}

void ConnectionTable::reclaim(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<ConnectionControl>> live;
  {
    std::lock_guard lock(mutex_);
    if (now < lastReclaim_ + kReclaimInterval) {
      return;
    }
    // Set before looking for a candidate, so a pass that finds nothing also uses up the interval.
    lastReclaim_ = now;
    live = controlsLocked();
  }
  std::shared_ptr<ConnectionControl> pick;
  // Doubles as threshold and running minimum: at 10 s it starts at 9 s, so a peer idle since 9.5 s
  // is passed over, and one since 7 s beats one since 8.5 s.
  auto oldest = now - kEvictableIdle;
  for (auto& c : live) {
    if (auto since = c->idleStrangerSince(); since && *since <= oldest) {
      oldest = *since;
      pick = c;
    }
  }
  if (pick) {
    pick->evict();
  }
}

void ConnectionTable::moveTo(ConnectionSlot& slot, List to) {
  // Iterators stay valid across lists: the slot's place moves with it.
  list(to).splice(list(to).begin(), list(slot.list_), slot.position_);
  // Only after the splice, which uses the old value to find the source list.
  slot.list_ = to;
}

void ConnectionTable::evict(ConnectionSlot& slot) {
  // Leaving slots count toward neither share, so makeRoom's loop advances, but open() counts them
  // until they are destroyed.
  moveTo(slot, List::Leaving);
  // Told once the lock is released (admit, hear): the victim stays in the table meanwhile.
  evicted_.push_back(slot.control_);
}

bool ConnectionTable::makeRoom(Share room, std::size_t limit, const ConnectionSlot* except) {
  // pickEviction names the silent connection opened first, and the silent list is in opening
  // order: its last few are all it needs to see, however many there are.
  constexpr std::size_t kSilentSeen = 4;
  auto& from = room == Share::Silent ? silent_ : heard_;
  auto& states = states_;  // kept between calls: with a share full every newcomer runs this
  auto& candidates = candidates_;
  const auto now = std::chrono::steady_clock::now();
  // `except`, when given, must be in this list; otherwise the size would be one too low, or wrap
  // on an empty list.
  while (from.size() - (except != nullptr ? 1 : 0) > limit) {
    states.clear();
    candidates.clear();
    // From the back, oldest placement first. states and candidates are filled in step, so the
    // index pickEviction returns fits both.
    for (auto it = from.rbegin(); it != from.rend(); ++it) {
      if (*it != except) {
        states.push_back((*it)->state());
        candidates.push_back(*it);
      }
      if (room == Share::Silent && candidates.size() == kSilentSeen) {
        break;
      }
    }
    auto pick = pickEviction(states, room, now);
    if (!pick) {
      // Slots moved or evicted in earlier rounds stay so; callers still collect evicted_ after a
      // false.
      return false;
    }
    ConnectionSlot* victim = candidates[*pick];
    if (room == Share::Silent && bytesWaiting(victim->fd_.load(std::memory_order_relaxed))) {
      // This also shrinks the silent list, so the loop gets closer to its limit without closing
      // anything.
      moveTo(*victim, List::Heard);  // its first bytes are there, not yet read: not silent
      continue;
    }
    evict(*victim);
  }
  return true;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return silent_.size() + heard_.size() + leaving_.size();
}

void ConnectionTable::remove(ConnectionSlot& slot) {
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    list(slot.list_).erase(slot.position_);
    // Decided under the lock, while the callback runs after it, so onEmpty_ may call back into the
    // table.
    empty = silent_.empty() && heard_.empty() && leaving_.empty();
  }
  if (empty && onEmpty_) {
    onEmpty_();
  }
}

}  // namespace agent::server
