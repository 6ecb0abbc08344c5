#include "lanes/work_lanes.hpp"

#include <utility>

namespace agent::http::lanes {

namespace {

bool isGone(const GoneFlag& gone) { return gone && gone->load(std::memory_order_acquire); }

}  // namespace

// A request on its way through the lanes, kept whole until its work starts so that a full queue
// can still refuse it through the sink. Only its tasks hold it: when the last of them goes
// without having answered (a pool dropped it at join), the job tells its transport so.
struct WorkLanes::Job {
  const RequestSink& sink;
  Request request;
  GoneFlag gone;
  Done done;
  Dropped dropped;

  Job(const RequestSink& s, Request r, GoneFlag g, Done d, Dropped x)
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
  void answer(Response response) { std::exchange(done, nullptr)(std::move(response)); }
};

WorkLanes::WorkLanes(const RequestSink& sink, LaneSizes sizes)
    : sink_(sink),
      quick_(WorkPool::Limits{sizes.quickWorkers, sizes.quickQueue, sizes.quickPerConnection}),
      owner_(sizes.ownerWorkers, sizes.ownerQueue),
      public_(sizes.publicWorkers, sizes.publicQueue) {}

void WorkLanes::post(WorkPool& pool, WorkPool::Task task, const std::shared_ptr<Job>& job,
                     const std::shared_ptr<WorkPool::Source>& source) {
  // While joining, a refused job is left to tell its transport that it never started.
  if (!pool.post(std::move(task), source) && !joining_.load()) {
    job->answer(sink_.refuse(job->request));
  }
}

void WorkLanes::submit(Request request, WorkPlan plan, const LaneClient& client, GoneFlag gone,
                       Done done, Dropped dropped) {
  if (plan.kind == WorkKind::Inline) {
    done(sink_.handle(std::move(request)));
    return;
  }
  auto job = std::make_shared<Job>(sink_, std::move(request), std::move(gone), std::move(done),
                                   std::move(dropped));
  if (plan.checksBearer) {
    // The token is checked on the quick workers; slow work then moves on to the lane of whoever
    // signed it.
    auto task = [this, plan, job, slot = client.slot_] {
      if (isGone(job->gone)) {
        return job->answer(serviceUnavailable());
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
      job->answer(sink_.handle(std::move(job->request)));
    };
    post(quick_, std::move(task), job, client.quick_);
    return;
  }
  if (plan.kind == WorkKind::Quick) {
    auto task = [this, job] {
      job->answer(isGone(job->gone) ? serviceUnavailable() : sink_.handle(std::move(job->request)));
    };
    post(quick_, std::move(task), job, client.quick_);
    return;
  }
  runSlow(job);
}

void WorkLanes::runSlow(const std::shared_ptr<Job>& job) {
  WorkPool& pool = job->request.bearer.checked && sink_.fromOwner(job->request) ? owner_ : public_;
  auto task = [this, job] {
    job->answer(isGone(job->gone) ? serviceUnavailable() : sink_.handle(std::move(job->request)));
  };
  post(pool, std::move(task), job);
}

bool WorkLanes::join(std::chrono::steady_clock::time_point deadline) {
  joining_ = true;
  bool quick = quick_.join(deadline);
  bool owner = owner_.join(deadline);
  bool anyone = public_.join(deadline);
  return quick && owner && anyone;
}

}  // namespace agent::http::lanes
