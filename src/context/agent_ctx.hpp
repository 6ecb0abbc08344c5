#pragma once
// The one application context of the agent: built once at start-up and handed to the server, every
// handler and the daemons. Apart from its two cells, its update box and the pool's own state it
// never changes after it is built, so concurrent readers need no lock.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "config/settings.hpp"
#include "db/pool.hpp"
#include "domain/version.hpp"
#include "http/vault_key.hpp"
#include "sys/logger.hpp"

namespace agent::context {

// A mutable cell replaced as a whole: a reader sees the old or the new value, never a mix.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A one-slot blocking box. A put into a full box waits (tryPut reports failure instead); a take
// from an empty box waits. A put while a taker is already waiting hands the value straight to that
// taker, so the box stays empty and a following tryPut succeeds.
template <class T>
class OneSlotBox {
 public:
  OneSlotBox() = default;
  OneSlotBox(const OneSlotBox&) = delete;
  OneSlotBox& operator=(const OneSlotBox&) = delete;

  // Never blocks. False, with the box unchanged, when it already holds a value.
  bool tryPut(T value) {
    std::lock_guard lock(mutex_);
    return putLocked(value);
  }

  void put(T value) {
    std::unique_lock lock(mutex_);
    while (!putLocked(value)) {
      roomCv_.wait(lock);
    }
  }

  T take() {
    std::unique_lock lock(mutex_);
    if (slot_) {
      T v = std::move(*slot_);
      slot_.reset();
      roomCv_.notify_one();
      return v;
    }
    ++waitingTakers_;
    valueCv_.wait(lock, [&] { return !handedOver_.empty(); });
    --waitingTakers_;
    T v = std::move(handedOver_.front());
    handedOver_.pop_front();
    return v;
  }

  std::optional<T> tryTake() {
    std::lock_guard lock(mutex_);
    if (!slot_) {
      return std::nullopt;
    }
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    roomCv_.notify_one();
    return v;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return !slot_.has_value();
  }

  // How many takers wait for a value now; lets a test know that a taker is blocked.
  std::size_t waitingTakersForTest() const {
    std::lock_guard lock(mutex_);
    return waitingTakers_ - handedOver_.size();
  }

 private:
  // `value` is moved from only on success.
  bool putLocked(T& value) {
    if (slot_) {
      return false;
    }
    if (waitingTakers_ > handedOver_.size()) {
      handedOver_.push_back(std::move(value));
      valueCv_.notify_one();
    } else {
      slot_.emplace(std::move(value));
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable valueCv_;
  std::condition_variable roomCv_;
  std::optional<T> slot_;
  std::size_t waitingTakers_ = 0;
  std::deque<T> handedOver_;  // values given to takers that have not woken yet
};

// What the web-server cell holds: a handle on the web server with which to stop it (the server
// itself runs on the thread that called startWebServer). stop() is cooperative and synchronous:
// when it returns the listening port is free and the web server's threads have ended. Stopping a
// web server that already ended does nothing.
class WebServerHandle {
 public:
  virtual ~WebServerHandle() = default;
  virtual void stop() = 0;
};

// The agent's own web server as the start-up and the self-update drive it: the wiring implements
// it over startWebServer, stopWebServer and the web-server cell.
class WebServerControl {
 public:
  virtual ~WebServerControl() = default;
  // Starts the web server, with its handlers and bearer-token check, on a thread of its own and
  // returns at once. The web server records itself in the web-server cell; a failure that ends it
  // is written to standard error and ends only that thread.
  virtual void start() = 0;
  // Stops the web server named in the web-server cell (see WebServerHandle::stop) and empties it.
  virtual void stop() = 0;
};

class AgentCtx {
 public:
  // The members in order; the two cells start empty and the box starts empty. `standardError`
  // defaults to `logger`.
  AgentCtx(config::AppSettings settings, std::shared_ptr<db::Pool> dbPool,
           std::shared_ptr<Logger> logger, http::VaultKey authKeySlot = http::newVaultKey(),
           std::shared_ptr<Logger> standardError = nullptr);
  AgentCtx(const AgentCtx&) = delete;
  AgentCtx& operator=(const AgentCtx&) = delete;

  const config::AppSettings& agentSettings() const { return settings_; }
  db::Pool& agentDbPool() const { return *dbPool_; }
  Logger& agentLogger() const { return *logger_; }
  // Where a failure that ends a part of the agent (the web server's thread) is written as it is,
  // with writeLine: standard error in the agent.
  Logger& agentStandardError() const { return *standardError_; }
  Cell<std::shared_ptr<WebServerHandle>>& agentWebServerThread() { return webServer_; }
  OneSlotBox<domain::AppVersionSpecification>& agentUpdateBox() { return updateBox_; }
  http::VaultKey agentAuthKeySlot() const { return authKeySlot_; }

 private:
  config::AppSettings settings_;
  std::shared_ptr<db::Pool> dbPool_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger> standardError_;
  Cell<std::shared_ptr<WebServerHandle>> webServer_;
  OneSlotBox<domain::AppVersionSpecification> updateBox_;
  http::VaultKey authKeySlot_;
};

// Replaces the web-server cell's value with `server`.
void setWebServerThread(std::shared_ptr<WebServerHandle> server, AgentCtx& ctx);

}  // namespace agent::context
