#pragma once
// What the work lanes run a request through, and where its work belongs. The web framework's
// pipeline is the one in the agent; the transport's tests use a fake.
#include <string_view>

#include "http/message.hpp"

namespace agent::lanes {

// Where a request's work runs: on the transport's I/O thread (nothing blocks), on the quick
// workers (the bearer-token check, the database, local files), on the fetch workers (registry
// fetches, and no tool run), or on the tool workers (a run of appmgr, systemctl or openssl,
// perhaps besides registry fetches).
enum class WorkKind { Inline, Quick, Fetch, Tool };

struct WorkPlan {
  WorkKind kind = WorkKind::Tool;
  // The bearer-token check has a token to look up (a database read): it runs on the quick
  // workers first, whatever the kind.
  bool checksBearer = false;
};

class RequestSink {
 public:
  virtual ~RequestSink() = default;

  // Where the work of `request` runs. Inline only when handle() answers it without anything that
  // blocks or takes long, so the transport may call it on its own I/O thread. What the sink
  // decides here it may note on the request (Request::routing) for handle().
  virtual WorkPlan plan(http::Request& request) const = 0;
  // Runs the bearer-token check on `request` ahead of handle(), which then does not run it again;
  // its outcome rides on the request (Request::bearer).
  virtual void authenticate(http::Request& request) const = 0;
  // True when the bearer-token check found a registered owner key for `request`.
  virtual bool fromOwner(const http::Request& request) const = 0;
  // The answer to `request`.
  virtual http::Response handle(http::Request request) const = 0;
  // The answer to a request refused before its work began (its workers' queue full, or its body
  // over the budget): serviceUnavailable() as a client and the log should see it.
  virtual http::Response refuse(const http::Request& request) const = 0;
  // A failure of the transport worth a log line (`what` names it).
  virtual void reportFailure(std::string_view what) const = 0;
};

// 503 "Service Unavailable" with "Retry-After: 1", bare: the answer to a request refused before
// its work began, or whose client is gone.
http::Response serviceUnavailable();

// A client connection's entry in its transport's table, as the lanes see it: they tell it when a
// request of it carried a token that verified against an owner key.
class ClientEntry {
 public:
  virtual void vouch() = 0;

 protected:
  ~ClientEntry() = default;
};

}  // namespace agent::lanes
