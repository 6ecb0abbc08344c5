/*
 * Limits how many connections are open and chooses which one makes way for a newcomer. Each
 * connection records its activity in its slot; at the cap, admit() snapshots the slots, has
 * pickEviction() rank them and asks the chosen one to close. That one stays in the table until its
 * slot is destroyed, so evicting_ keeps it out of the count meanwhile. The byte budget at the end
 * is a separate lock-free counter.
 */
#include "http/connection_limits.hpp"

#include <algorithm>
#include <vector>

namespace agent::http {

namespace {

std::int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

std::size_t connectionCap(std::uint64_t descriptorLimit) {
  // At least a handful even under an absurdly low limit, so the owner can still get in.
  constexpr std::uint64_t kFloor = 8;
  // Compared before subtracting, because the unsigned difference would wrap under a low limit. A
  // limit of kReservedDescriptors + 8 gives 8 and one more gives 9, so the floor joins on without
  // a jump.
  std::uint64_t room = descriptorLimit > kReservedDescriptors + kFloor
                           ? descriptorLimit - kReservedDescriptors
                           : kFloor;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, kMaxConnections));
}

// Returns an index into `open`, or nothing when it is empty or everyone ranks as Kept: busy
// owners, and strangers busy for less than kSettledAge.
std::optional<std::size_t> pickEviction(std::span<const ConnectionState> open,
                                        std::chrono::steady_clock::time_point now) {
  // Lower ranks go first; within a rank, the earliest time.
  enum class Rank { IdleStranger, SettledBusyStranger, Stranger, IdleOwner, Kept };
  auto rankOf = [now](const ConnectionState& c) {
    if (c.owner) {
      return c.busy ? Rank::Kept : Rank::IdleOwner;
    }
    if (c.busy) {
      // A stranger's `vouched` is its opening time.
      return now - c.vouched >= kSettledAge ? Rank::SettledBusyStranger : Rank::Kept;
    }
    return now - c.lastActivity >= kEvictableIdle ? Rank::IdleStranger : Rank::Stranger;
  };
  auto timeOf = [](const ConnectionState& c, Rank rank) {
    return rank == Rank::IdleStranger || rank == Rank::Stranger ? c.lastActivity : c.vouched;
  };
  std::optional<std::size_t> pick;
  Rank pickRank = Rank::Kept;
  for (std::size_t i = 0; i < open.size(); ++i) {
    Rank rank = rankOf(open[i]);
    if (rank == Rank::Kept) {
      continue;
    }
    // Of two idle strangers last active at seconds 5 and 9, the first goes; either goes before an
    // idle owner. On a full tie the lower index stays picked.
    if (!pick || rank < pickRank ||
        (rank == pickRank && timeOf(open[i], rank) < timeOf(open[*pick], pickRank))) {
      pick = i;
      pickRank = rank;
    }
  }
  return pick;
}

// vouched_ starts as the opening time by copying lastActivity_, so lastActivity_ must be declared
// before it.
ConnectionSlot::ConnectionSlot(ConnectionTable& table)
    : table_(table),
      lastActivity_(ticks(std::chrono::steady_clock::now())),
      vouched_(lastActivity_.load(std::memory_order_relaxed)) {}

ConnectionSlot::~ConnectionSlot() { table_.remove(*this); }

void ConnectionSlot::touch() {
  lastActivity_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
}

void ConnectionSlot::vouch() {
  vouched_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  owner_.store(true, std::memory_order_relaxed);
}

void ConnectionSlot::setCloser(std::function<void()> closer) {
  std::lock_guard lock(closerMutex_);
  closer_ = std::move(closer);
}

ConnectionState ConnectionSlot::state() const {
  auto at = [](const std::atomic<std::int64_t>& t) {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(t.load(std::memory_order_relaxed)));
  };
  return {at(lastActivity_), busy_.load(std::memory_order_relaxed), at(vouched_),
          owner_.load(std::memory_order_relaxed)};
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admit() {
  ConnectionSlot* victim = nullptr;
  // Declared outside the locked block: the slot's destructor calls remove(), which takes the same
  // mutex.
  std::shared_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(mutex_);
    // With a cap of 3 and 3 open, one is marked and the newcomer makes 4 entries, 1 of them
    // evicting, so the next call again sees 3 and evicts another.
    if (slots_.size() - evicting_ >= cap_) {
      // Kept between calls: at the cap every new connection runs this.
      auto& states = states_;
      auto& candidates = candidates_;
      states.clear();
      candidates.clear();
      for (ConnectionSlot* s : slots_) {
        // Skipping marked slots keeps one connection from being chosen, and counted, twice. Both
        // vectors grow together, so pickEviction's index fits either.
        if (!s->evicting_) {
          states.push_back(s->state());
          candidates.push_back(s);
        }
      }
      auto pick = pickEviction(states, std::chrono::steady_clock::now());
      if (!pick) {
        return nullptr;
      }
      victim = candidates[*pick];
      victim->evicting_ = true;
      ++evicting_;
    }
    slot.reset(new ConnectionSlot(*this));
    // The table holds a plain pointer; the caller's shared_ptr owns the slot, and dropping it
    // unregisters the connection through position_.
    slots_.push_front(slot.get());
    slot->position_ = slots_.begin();
    if (victim != nullptr) {
      // Called under the table's lock, so the victim cannot leave the table meanwhile; the closer
      // only hands the close to the victim's executor.
      std::lock_guard closerLock(victim->closerMutex_);
      if (victim->closer_) {
        victim->closer_();
      }
    }
  }
  return slot;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void ConnectionTable::remove(ConnectionSlot& slot) {
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    if (slot.evicting_) {
      --evicting_;
    }
    slots_.erase(slot.position_);
    empty = slots_.empty();
  }
  // Called after the lock is released, so the callback may use the table.
  if (empty && onEmpty_) {
    onEmpty_();
  }
}

bool ByteBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction so that held + bytes cannot overflow. With a cap of 100 and 70
    // held, 30 fits and 31 does not. A failed exchange reloads `held`, and the test runs again.
    if (bytes > cap_ || held > cap_ - bytes) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace agent::http
