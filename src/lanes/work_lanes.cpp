#include "lanes/work_lanes.hpp"

#include <utility>

namespace agent::lanes {

// A request on its way through the lanes, kept whole until its work starts so that a full queue
// can still refuse it through the sink. Only its tasks hold it: when the last of them goes
// without having answered (a pool dropped it at join), the job tells its transport so.
struct WorkLanes::Job {
  const RequestSink& sink;
  http::Request request;
  http::GoneFlag gone;
  Done done;
  Dropped dropped;

  Job(const RequestSink& s, http::Request r, http::GoneFlag g, Done d, Dropped x)
      : sink(s),
        request(std::move(r)),
        gone(std::move(g)),
        done(std::move(d)),
        dropped(std::move(x)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (!done) {
      return;
    }
    if (dropped) {
      dropped();
    } else {
      done(sink.refuse(request));
    }
  }

  // Gives the answer; the job is settled from now on.
  void answer(http::Response response) { std::exchange(done, nullptr)(std::move(response)); }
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
  // While joining, a refused job is left to tell its transport that it never started.
  if (!pool.post(std::move(task), source) && !joining_.load()) {
    job->answer(sink_.refuse(job->request));
  }
}

void WorkLanes::submit(http::Request request, WorkPlan plan, const LaneClient& client,
                       http::GoneFlag gone, Done done, Dropped dropped) {
  if (plan.kind == WorkKind::Inline) {
    done(sink_.handle(std::move(request)));
    return;
  }
  request.gone = gone;
  auto job = std::make_shared<Job>(sink_, std::move(request), std::move(gone), std::move(done),
                                   std::move(dropped));
  if (!plan.checksBearer) {
    run(handlerLane(plan.kind, false), job, client.quick_);
    return;
  }
  // The token is checked on the quick workers; the handler then runs on the lane of whoever
  // signed it, or right there for a quick route or a token that failed the check (its 401).
  auto task = [this, kind = plan.kind, job, slot = client.slot_] {
    if (http::isGone(job->gone)) {
      return job->answer(serviceUnavailable());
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
      return job->answer(sink_.handle(std::move(job->request)));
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
    job->answer(http::isGone(job->gone) ? serviceUnavailable()
                                        : sink_.handle(std::move(job->request)));
  };
  post(*pool, std::move(task), job, lane == Lane::Quick ? quickSource : nullptr);
}

bool WorkLanes::join(std::chrono::steady_clock::time_point deadline) {
  joining_ = true;
  bool quick = quick_.join(deadline);
  bool tools = ownerTools_.join(deadline);
  bool fetches = ownerFetches_.join(deadline);
  bool anyone = public_.join(deadline);
  return quick && tools && fetches && anyone;
}

}  // namespace agent::lanes
