#pragma once
// The workers a request's work runs on, by the plan its sink gives it (WorkPlan):
//   quick: the bearer-token check and the routes that touch only the database or a local file;
//   owner: slow work (tool runs, registry fetches) of a request signed by a registered owner key;
//   public: slow work of every other request.
// Each has its own threads and a bounded queue, so no tool run or registry fetch ever holds up
// the token check, registration or the owner's own requests, and a request that finds its queue
// full is answered 503 at once (RequestSink::refuse: with its CORS decoration and, rate-limited,
// its access-log line). Work whose client is gone by the time a worker takes it is not
// started; work already started sees the same flag on its request (Request::gone), so a
// registry fetch stops at its next read, while a tool run goes on to its end.
//
// The quick workers take from client connections in turn (WorkPool sources), one task each time
// round: a flood of bearer tokens that verify against no key, however many connections send it,
// delays the first check of another connection by at most one check per other connection with
// checks waiting: at the connection cap, 256 x about 80 us / 2 workers, about 10 ms.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "http/message.hpp"
#include "lanes/request_sink.hpp"
#include "lanes/work_pool.hpp"

namespace agent::http::lanes {

inline constexpr unsigned kQuickWorkers = 2;
// Quick work one connection may have waiting: as many requests as an HTTP/2 connection hands out
// at once (an HTTP/1.1 connection has one).
inline constexpr std::size_t kQuickPerConnection = 8;
inline constexpr std::size_t kOwnerQueueLimit = 64;
// Unsigned slow work: enough for the catalogue pages a visitor may fetch, and no more threads
// than a hung tool may be allowed to hold.
inline constexpr unsigned kPublicWorkers = 4;
inline constexpr std::size_t kPublicQueueLimit = 16;

struct LaneSizes {
  unsigned quickWorkers = kQuickWorkers;
  // Quick work waiting over all connections: every open connection's share (the transport sets
  // it from its connection cap).
  std::size_t quickQueue = kQuickPerConnection;
  std::size_t quickPerConnection = kQuickPerConnection;
  unsigned ownerWorkers = 8;
  std::size_t ownerQueue = kOwnerQueueLimit;
  unsigned publicWorkers = kPublicWorkers;
  std::size_t publicQueue = kPublicQueueLimit;
};

using http::GoneFlag;

// One client connection as the lanes see it, made once per connection and given with each of its
// requests: its turn on the quick workers, and its entry in the connection table, which learns
// when a request of it carried a token that verified against an owner key. A default one (tests)
// shares one turn with every other default one and has no table entry.
class LaneClient {
 public:
  LaneClient() = default;
  explicit LaneClient(std::weak_ptr<ClientEntry> slot)
      : quick_(std::make_shared<WorkPool::Source>()), slot_(std::move(slot)) {}

 private:
  friend class WorkLanes;
  std::shared_ptr<WorkPool::Source> quick_;
  std::weak_ptr<ClientEntry> slot_;
};

class WorkLanes {
 public:
  // Receives the answer on whichever thread produced it (a worker, or the caller's when the
  // request is refused or answered inline).
  using Done = std::function<void(Response)>;

  WorkLanes(const RequestSink& sink, LaneSizes sizes);

  // Answers `request` of `client` through the sink on the workers `plan` names (the sink's
  // plan for it, asked once by the transport; Inline is answered here, on the caller's thread);
  // `done` is called exactly once. When `gone` is set before the work starts, the work is
  // skipped and `done` gets a 503 that nobody will read; the request carries it while its work
  // runs (Request::gone).
  void submit(Request request, WorkPlan plan, const LaneClient& client, GoneFlag gone, Done done);

  // Drops the queued work, gives started work until `deadline`, and ends every worker. False
  // when some is still running then (see WorkPool::join): the lanes must outlive it.
  bool join(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job;
  // Queues `task`, the work of `job`; a full queue refuses the job (RequestSink::refuse).
  void post(WorkPool& pool, WorkPool::Task task, const std::shared_ptr<Job>& job,
            const std::shared_ptr<WorkPool::Source>& source = nullptr);
  // The slow work of the job's request: on the owner lane when its bearer-token check has run
  // (and passed) on the quick lane and found an owner key, on the public lane otherwise.
  void runSlow(const std::shared_ptr<Job>& job);

  const RequestSink& sink_;
  WorkPool quick_;
  WorkPool owner_;
  WorkPool public_;
};

}  // namespace agent::http::lanes
