#include "lanes/work_lanes.hpp"

#include <utility>

namespace agent::http::lanes {

namespace {

bool isGone(const GoneFlag& gone) { return gone && gone->load(std::memory_order_acquire); }

}  // namespace

// A request on its way through the lanes, kept whole until its work starts so that a full queue
// can still refuse it through the sink.
struct WorkLanes::Job {
  Request request;
  GoneFlag gone;
  Done done;
};

Lane handlerLane(WorkKind kind, bool fromOwner) {
  switch (kind) {
    case WorkKind::Inline:
      return Lane::Here;
    case WorkKind::Quick:
      return Lane::Quick;
    case WorkKind::Fetch:
      return fromOwner ? Lane::OwnerFetches : Lane::Public;
    case WorkKind::Tool:
      return fromOwner ? Lane::OwnerTools : Lane::Public;
  }
  return Lane::Public;  // not reached: every kind is named above
}

WorkLanes::WorkLanes(const RequestSink& sink, LaneSizes sizes)
    : sink_(sink),
      quick_(WorkPool::Limits{sizes.quickWorkers, sizes.quickQueue, sizes.quickPerConnection}),
      ownerTools_(sizes.ownerToolWorkers, sizes.ownerToolQueue),
      ownerFetches_(sizes.ownerFetchWorkers, sizes.ownerFetchQueue),
      public_(sizes.publicWorkers, sizes.publicQueue) {}

void WorkLanes::post(WorkPool& pool, WorkPool::Task task, const std::shared_ptr<Job>& job,
                     const std::shared_ptr<WorkPool::Source>& source) {
  if (!pool.post(std::move(task), source)) {
    job->done(sink_.refuse(job->request));
  }
}

void WorkLanes::submit(Request request, WorkPlan plan, const LaneClient& client, GoneFlag gone,
                       Done done) {
  if (plan.kind == WorkKind::Inline) {
    done(sink_.handle(std::move(request)));
    return;
  }
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(gone), std::move(done)});
  if (!plan.checksBearer) {
    run(handlerLane(plan.kind, false), job, client.quick_);
    return;
  }
  // The token is checked on the quick workers; the handler then runs on the lane of whoever
  // signed it, or right there for a quick route or a token that failed the check (its 401).
  auto task = [this, kind = plan.kind, job, slot = client.slot_] {
    if (isGone(job->gone)) {
      return job->done(serviceUnavailable());
    }
    sink_.authenticate(job->request);
    const bool owner = sink_.fromOwner(job->request);
    if (owner) {
      if (auto entry = slot.lock()) {
        entry->vouch();  // kept open when a newcomer needs room
      }
    }
    Lane lane = job->request.bearer.failure ? Lane::Here : handlerLane(kind, owner);
    run(lane == Lane::Quick ? Lane::Here : lane, job, nullptr);
  };
  post(quick_, std::move(task), job, client.quick_);
}

void WorkLanes::run(Lane lane, const std::shared_ptr<Job>& job,
                    const std::shared_ptr<WorkPool::Source>& quickSource) {
  WorkPool* pool = &public_;
  switch (lane) {
    case Lane::Here:
      return job->done(sink_.handle(std::move(job->request)));
    case Lane::Quick:
      pool = &quick_;
      break;
    case Lane::OwnerTools:
      pool = &ownerTools_;
      break;
    case Lane::OwnerFetches:
      pool = &ownerFetches_;
      break;
    case Lane::Public:
      break;
  }
  auto task = [this, job] {
    job->done(isGone(job->gone) ? serviceUnavailable() : sink_.handle(std::move(job->request)));
  };
  post(*pool, std::move(task), job, lane == Lane::Quick ? quickSource : nullptr);
}

bool WorkLanes::join(std::chrono::steady_clock::time_point deadline) {
  bool quick = quick_.join(deadline);
  bool tools = ownerTools_.join(deadline);
  bool fetches = ownerFetches_.join(deadline);
  bool anyone = public_.join(deadline);
  return quick && tools && fetches && anyone;
}

}  // namespace agent::http::lanes
