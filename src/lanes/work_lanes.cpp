#include "lanes/work_lanes.hpp"

#include <utility>

namespace agent::http::lanes {

// A request on its way through the lanes, kept whole until its work starts so that a full queue
// can still refuse it through the sink.
struct WorkLanes::Job {
  Request request;
  GoneFlag gone;
  Done done;
};

WorkLanes::WorkLanes(const RequestSink& sink, LaneSizes sizes)
    : sink_(sink),
      quick_(WorkPool::Limits{sizes.quickWorkers, sizes.quickQueue, sizes.quickPerConnection}),
      owner_(sizes.ownerWorkers, sizes.ownerQueue),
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
  request.gone = gone;
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(gone), std::move(done)});
  if (plan.checksBearer) {
    // The token is checked on the quick workers; slow work then moves on to the lane of whoever
    // signed it.
    auto task = [this, plan, job, slot = client.slot_] {
      if (isGone(job->gone)) {
        return job->done(serviceUnavailable());
      }
      sink_.authenticate(job->request);
      if (sink_.fromOwner(job->request)) {
        if (auto entry = slot.lock()) {
          entry->vouch();  // kept open when a newcomer needs room
        }
      }
      if (plan.kind == WorkKind::Slow && !job->request.bearer.failure) {
        return runSlow(job);
      }
      job->done(sink_.handle(std::move(job->request)));
    };
    post(quick_, std::move(task), job, client.quick_);
    return;
  }
  if (plan.kind == WorkKind::Quick) {
    auto task = [this, job] {
      job->done(isGone(job->gone) ? serviceUnavailable() : sink_.handle(std::move(job->request)));
    };
    post(quick_, std::move(task), job, client.quick_);
    return;
  }
  runSlow(job);
}

void WorkLanes::runSlow(const std::shared_ptr<Job>& job) {
  WorkPool& pool = job->request.bearer.checked && sink_.fromOwner(job->request) ? owner_ : public_;
  auto task = [this, job] {
    job->done(isGone(job->gone) ? serviceUnavailable() : sink_.handle(std::move(job->request)));
  };
  post(pool, std::move(task), job);
}

bool WorkLanes::join(std::chrono::steady_clock::time_point deadline) {
  bool quick = quick_.join(deadline);
  bool owner = owner_.join(deadline);
  bool anyone = public_.join(deadline);
  return quick && owner && anyone;
}

}  // namespace agent::http::lanes
