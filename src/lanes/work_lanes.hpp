#pragma once
// The workers a request's work runs on, by the plan its sink gives it (WorkPlan):
//   quick: the bearer-token check and the routes that touch only the database or a local file;
//   owner's tools: tool runs (appmgr, systemctl, openssl) of a request signed by a registered
//     owner key;
//   owner's fetches: the rest of such a request's slow work, which runs no tool (registry
//     fetches: GET /v0);
//   public: slow work of every other request.
// Each has its own threads and a bounded queue, so no tool run or registry fetch ever holds up
// the token check, registration or the owner's own requests, and no tool run of the owner's,
// hung or not, holds up the owner's work that runs no tool. A tool that hangs holds one worker of
// its lane until it ends; a request that finds its queue full is answered 503 at once
// (RequestSink::refuse: with its CORS decoration and, rate-limited, its access-log line). Work
// whose client is gone by the time a worker takes it is not started; work already started sees
// the same flag on its request (Request::gone), so a registry fetch stops at its next read, while
// a tool run goes on to its end.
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

namespace agent::lanes {

inline constexpr unsigned kQuickWorkers = 2;
// Quick work one connection may have waiting: as many requests as an HTTP/2 connection hands out
// at once (an HTTP/1.1 connection has one).
inline constexpr std::size_t kQuickPerConnection = 8;
// The owner's tool runs: the transport sets the workers from the cores (two a core, at least
// these 8), which is as many tools as may hang at once before the owner's next tool run waits.
inline constexpr unsigned kOwnerToolWorkers = 8;
inline constexpr std::size_t kOwnerToolQueueLimit = 64;
// The owner's fetches: registry reads have time bounds of their own (no fetch waits on a tool), so
// a few workers keep up with the owner's apps; the queue holds several HTTP/2 connections' worth.
inline constexpr unsigned kOwnerFetchWorkers = 4;
inline constexpr std::size_t kOwnerFetchQueueLimit = 32;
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
  unsigned ownerToolWorkers = kOwnerToolWorkers;
  std::size_t ownerToolQueue = kOwnerToolQueueLimit;
  unsigned ownerFetchWorkers = kOwnerFetchWorkers;
  std::size_t ownerFetchQueue = kOwnerFetchQueueLimit;
  unsigned publicWorkers = kPublicWorkers;
  std::size_t publicQueue = kPublicQueueLimit;
};

// Where a request's handler runs: on the thread that has the request (the transport's I/O thread,
// or the quick worker that has just checked its token), or on one of the lanes.
enum class Lane { Here, Quick, OwnerTools, OwnerFetches, Public };

// The lane for the handler of a request whose work is of `kind`, once its bearer-token check has
// run (if it has one): `fromOwner` when that check found a registered owner key. Pure.
Lane handlerLane(WorkKind kind, bool fromOwner);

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
  using Done = std::function<void(http::Response)>;
  // Told, in place of `done`, that the request's work was dropped before it started because the
  // lanes were joined (the server is stopping): its client may send it again elsewhere.
  using Dropped = std::function<void()>;

  WorkLanes(const RequestSink& sink, LaneSizes sizes);

  // Answers `request` of `client` through the sink on the workers `plan` names (the sink's
  // plan for it, asked once by the transport; Inline is answered here, on the caller's thread);
  // `done` is called exactly once. When `gone` is set before the work starts, the work is
  // skipped and `done` gets a 503 that nobody will read; the request carries it while its work
  // runs (Request::gone). When the lanes are joined before the work starts, `dropped` is called
  // instead of `done` (without one, `done` gets the sink's refusal).
  void submit(http::Request request, WorkPlan plan, const LaneClient& client, http::GoneFlag gone,
              Done done, Dropped dropped = nullptr);

  // Drops the queued work, telling each request's transport that it never started (on this
  // thread), gives started work until `deadline`, and ends every worker. False when some is
  // still running then (see WorkPool::join): the lanes must outlive it.
  bool join(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job;
  // Queues `task`, the work of `job`; a full queue refuses the job (RequestSink::refuse).
  void post(WorkPool& pool, WorkPool::Task task, const std::shared_ptr<Job>& job,
            const std::shared_ptr<WorkPool::Source>& source = nullptr);
  // Runs the job's handler on `lane` (Here: at once, on this thread); on the quick workers it
  // queues behind the other work of `quickSource`.
  void run(Lane lane, const std::shared_ptr<Job>& job,
           const std::shared_ptr<WorkPool::Source>& quickSource);

  const RequestSink& sink_;
  // Set once join() began: a pool that refuses work then is joining, not full.
  std::atomic<bool> joining_{false};
  WorkPool quick_;
  WorkPool ownerTools_;
  WorkPool ownerFetches_;
  WorkPool public_;
};

}  // namespace agent::lanes
