#pragma once
// The bytes held in memory for clients, counted against budgets over all connections: request
// bodies, HTTP/2 request header fields, answers not yet taken by their peer (either protocol);
// and what one request may bring, whatever its protocol.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "http/message.hpp"

namespace agent::server {

// What clients that have not proved an owner key can make the agent hold, cap by cap. The caps
// are sized so that all of them full at once, with the idle agent, stay under 64 MB of resident
// memory (bench/RESULTS.md has the measurements):
//   the idle agent (code, libraries, threads, database)                    about 14 MB
//   kMaxConnections x about 64 kB (TLS state, OpenSSL's record buffers while a record is in
//     flight, the HTTP/2 session with its HPACK tables and kept write buffer) about 16 MB
//   kMaxSilentConnections x about 2 kB                                        2 MB
//   kMaxHeldBodyBytes                                                         8 MiB
//   kMaxHeldHeaderBytes, and kBudgetFloorBytes for each connection            2 MiB + 4 MiB
//   kMaxHeldAnswerBytes, and kBudgetFloorBytes for each connection            4 MiB + 4 MiB
// in all about 56 MB, which leaves room for the allocator's free space between blocks (large
// blocks get pages of their own, sys::fixAllocatorThresholds) and for the requests being handled,
// which the work lanes bound. The owner's connections count against the same caps but are never
// closed to make room or to reclaim memory.

// The most one request's head may hold: HTTP/1.1's request line and fields as read, the sum of
// HTTP/2's field names and values. (Its body: kMaxRequestBodyLength.)
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// Request-body bytes held in memory at once over all connections and streams; a request that
// would go over it is answered 503. Four of the largest bodies at once.
inline constexpr std::size_t kMaxHeldBodyBytes = 8 * 1024 * 1024;
// HTTP/2 request header bytes (names and values) held at once over all connections, from a
// stream's first field until it is answered or reset; a stream that would go over it is refused
// (RST_STREAM REFUSED_STREAM) before it runs.
inline constexpr std::size_t kMaxHeldHeaderBytes = 2 * 1024 * 1024;
// Answer bytes held at once over all connections until the peer takes them (HTTP/2: its windows
// allow them out and the socket takes them; HTTP/1.1: the socket takes them); an answer that would
// go over it goes out as a 503 without its body (refuseAnswerBody).
inline constexpr std::size_t kMaxHeldAnswerBytes = 4 * 1024 * 1024;
// What a connection may hold of the header or answer budget while it holds nothing else of it,
// however full the budget: one modest request and its answer always get through (the owner's on a
// fresh connection, whatever a flood holds), and at the connection cap these floors add 4 MB each.
inline constexpr std::size_t kBudgetFloorBytes = 16 * 1024;

// Bytes held in memory against a cap (kMaxHeldBodyBytes, kMaxHeldHeaderBytes,
// kMaxHeldAnswerBytes, or a smaller one in tests); thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t cap = kMaxHeldBodyBytes) : cap_(cap) {}
  // Takes `bytes` of the budget; false (and nothing taken) when that would go over the cap.
  bool take(std::size_t bytes);
  // Takes `bytes` whatever the cap: for a holder within kBudgetFloorBytes that holds nothing else.
  void takeOver(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

// Bytes of a ByteBudget held for one request (or one connection's answers), given back when it
// goes.
class ByteHold {
 public:
  ByteHold() = default;
  ByteHold(ByteBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  ~ByteHold() { release(); }
  ByteHold(ByteHold&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  ByteHold& operator=(ByteHold&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  // Takes `more` bytes as well; false when the budget has no room for them. With `floor`, the
  // bytes are taken whatever the budget holds as long as this hold stays within
  // kBudgetFloorBytes (the caller says whether its holder holds nothing else).
  bool grow(std::size_t more, bool floor = false) {
    if (budget_ == nullptr) {
      return false;
    }
    if (floor && bytes_ + more <= kBudgetFloorBytes) {
      budget_->takeOver(more);
    } else if (!budget_->take(more)) {
      return false;
    }
    bytes_ += more;
    return true;
  }
  // Takes `more` bytes whatever the budget holds.
  void growOver(std::size_t more) {
    if (budget_ != nullptr) {
      budget_->takeOver(more);
      bytes_ += more;
    }
  }
  // Gives back `fewer` of the bytes held (at most all of them).
  void shrink(std::size_t fewer) {
    fewer = std::min(fewer, bytes_);
    if (budget_ != nullptr && fewer > 0) {  // a hold with nothing left never touches its budget
      budget_->give(fewer);
    }
    bytes_ -= fewer;
  }
  void release() { shrink(bytes_); }
  bool bound() const { return budget_ != nullptr; }
  std::size_t bytes() const { return bytes_; }

 private:
  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// The header and answer budgets every connection of a server shares; shared with the connections,
// which may outlive their server in their I/O contexts' queues.
struct SharedBudgets {
  std::shared_ptr<ByteBudget> header = std::make_shared<ByteBudget>(kMaxHeldHeaderBytes);
  std::shared_ptr<ByteBudget> answer = std::make_shared<ByteBudget>(kMaxHeldAnswerBytes);
};

// Takes `bytes` of an answer into `hold`, a connection's hold on the answer budget: an owner's
// connection is counted whatever the budget holds; any other gets the bytes while its hold stays
// within kBudgetFloorBytes or while the budget has room. False (nothing taken) when they do not
// fit: the answer then goes out without its body (refuseAnswerBody).
bool holdAnswerBytes(ByteHold& hold, std::size_t bytes, bool owner);

// Turns `response`, whose body did not fit the answer budget, into a 503 without a body that the
// client may retry; its other fields stay (CORS among them).
void refuseAnswerBody(http::Response& response);

}  // namespace agent::server
