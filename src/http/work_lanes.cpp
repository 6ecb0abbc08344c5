/*
 * Routes each request by the plan the request path gives it: answered on the calling thread, or
 * queued on one of three worker pools. submit makes that choice. A request whose token must be
 * checked goes to the quick pool first; if it is slow and the check passed, runSlow queues it a
 * second time. post answers a refused task with a 503, so a full queue still reaches done. Queued
 * tasks hold this, so the lanes must outlive them.
 */
#include "http/work_lanes.hpp"

#include <utility>

namespace agent::http {

namespace {

bool isGone(const GoneFlag& gone) { return gone && gone->load(std::memory_order_acquire); }

}  // namespace

Response serviceUnavailable() {
  Response r;
  r.status = 503;
  r.headers.set("Content-Type", kTextContentType);
  r.headers.set("Retry-After", "1");
  r.body = "Service Unavailable";
  return r;
}

WorkLanes::WorkLanes(const RequestPath& path, LaneSizes sizes)
    : path_(path),
      quick_(WorkPool::Limits{sizes.quickWorkers, sizes.quickQueue, sizes.quickPerConnection}),
      owner_(sizes.ownerWorkers, sizes.ownerQueue),
      public_(sizes.publicWorkers, sizes.publicQueue) {}

bool WorkLanes::post(WorkPool& pool, WorkPool::Task task, const Done& done,
                     const std::shared_ptr<WorkPool::Source>& source) {
  if (pool.post(std::move(task), source)) {
    return true;
  }
  // The refused task took its own copy of done with it, which is why the lambdas copy done and
  // leave the caller's usable here.
  done(serviceUnavailable());
  return false;
}

void WorkLanes::submit(Request request, const LaneClient& client, GoneFlag gone, Done done) {
  const WorkPlan plan = path_.plan(request);
  if (plan.kind == WorkKind::Inline) {
    done(path_.handle(std::move(request)));
    return;
  }
  if (plan.checksBearer) {
    // The token is checked on the quick workers; slow work then moves on to the lane of whoever
    // signed it.
    auto task = [this, plan, request = std::move(request), slot = client.slot_, gone,
                 done]() mutable {
      if (isGone(gone)) {
        return done(serviceUnavailable());
      }
      BearerOutcome outcome = path_.authenticate(request);
      if (path_.fromOwner(request)) {
        if (auto entry = slot.lock()) {
          entry->vouch();  // kept open when a newcomer needs room
        }
      }
      // Slow work whose check failed is finished on this worker, so a bad token takes no place in
      // the owner or public queue.
      if (plan.kind == WorkKind::Slow && !outcome.failure) {
        return runSlow(std::move(request), true, std::move(gone), std::move(done));
      }
      done(path_.handle(std::move(request), outcome));
    };
    post(quick_, std::move(task), done, client.quick_);
    return;
  }
  if (plan.kind == WorkKind::Quick) {
    auto task = [this, request = std::move(request), gone, done]() mutable {
      done(isGone(gone) ? serviceUnavailable() : path_.handle(std::move(request)));
    };
    post(quick_, std::move(task), done, client.quick_);
    return;
  }
  runSlow(std::move(request), false, std::move(gone), std::move(done));
}

void WorkLanes::runSlow(Request request, bool checked, GoneFlag gone, Done done) {
  // Chosen before the request is moved into the task below. An unchecked request goes to the
  // public lane without fromOwner being asked.
  WorkPool& pool = checked && path_.fromOwner(request) ? owner_ : public_;
  auto task = [this, checked, request = std::move(request), gone, done]() mutable {
    if (isGone(gone)) {
      return done(serviceUnavailable());
    }
    done(checked ? path_.handle(std::move(request), BearerOutcome{})
                 : path_.handle(std::move(request)));
  };
  post(pool, std::move(task), done);
}

bool WorkLanes::join(std::chrono::steady_clock::time_point deadline) {
  // The deadline is one point in time for all three pools. Each result is stored first, because
  // chaining the calls with && would skip the later joins after a false.
  bool quick = quick_.join(deadline);
  bool owner = owner_.join(deadline);
  bool anyone = public_.join(deadline);
  return quick && owner && anyone;
}

}  // namespace agent::http
