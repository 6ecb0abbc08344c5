#pragma once
// The one transport-independent request pipeline: a parsed request in, its response out, through
// the whole middleware chain, outermost first:
//   access log -> CORS (answers preflights) -> bearer-token check -> accept override ->
//   automatic HEAD -> gzip -> method override -> path cleaning (redirect) -> dispatch -> handler
//   runner.
// The HTTP/1.1 transport and the HTTP/2 session both feed it; neither adds behaviour of its own
// beyond framing. Safe for concurrent use: handle() may run on any number of threads at once.
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "lanes/request_sink.hpp"
#include "web/access_log.hpp"
#include "web/cookie_session.hpp"
#include "web/dispatch.hpp"
#include "web/handler.hpp"

namespace agent::web {

// The bearer-token check: fills the request's vault when the request carries a good token. It
// never answers; an exception it throws ends the request with 500. It may block (read the
// database) only for a request whose "Authorization" value begins with "Bearer ".
using BearerCheck = std::function<void(context::AgentCtx&, http::Request&)>;

struct PipelineOptions {
  bool detailedLogging = true;  // the settings' detailed-logging
  bool ipFromHeader = false;    // the settings' ip-from-header
  BearerCheck bearerCheck;      // may be empty (no check)
  // Where access-log lines go, whole. Empty: the logger's raw line writer.
  std::function<void(std::string_view)> accessLogSink;
  std::function<std::time_t()> now;  // empty: the system clock
  // The time the pipeline measures answers and paces refusal lines by; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  // The route table dispatch and plan() read: the agent's unless a test changes a row's lane or
  // guard column.
  RouteRows routes = routeRows();
  // Applies the rows' key guards before their handlers (empty: every request passes).
  GuardCheck guards;
  // The key guards refuse a request without an owner key id (false with the settings'
  // disable-auth, which lets every request through): only then does the guard column make such a
  // request inline. See Pipeline::plan.
  bool keyGuards = false;
  // The vault slot the bearer-token check fills for a registered owner key: a request that has it
  // runs its tool runs and fetches on the owner's own lanes.
  std::optional<http::VaultKey> ownerSlot;
};

using lanes::WorkKind;
using lanes::WorkPlan;

class Pipeline final : public lanes::RequestSink {
 public:
  Pipeline(context::AgentCtx& app, Logger& logger, HandlerTable handlers, SessionBackend sessions,
           PipelineOptions options);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The answer to `request`. For a HEAD request the answer has no body and carries the length of
  // the body it would have had in its "Content-Length" header field; the transport sends that
  // header as it is. A 304 answer never has a body.
  http::Response handle(http::Request request) const override;

  // Where the work of `request` runs, read from the row its route and method match (or the
  // framework's answer it gets instead). Inline when handle() answers it without anything that
  // blocks or takes long, so the transport may call it on its own I/O thread: the framework's own
  // answers (CORS preflight, redirect of an unclean path, 404, 405, 413), the rows whose lane is
  // Inline and, with `keyGuards`, the refusals of the guarded rows, as long as the bearer-token
  // check has nothing to look up (no bearer token).
  // The routing it reads is decided here and kept on the request for handle().
  WorkPlan plan(http::Request& request) const override;

  // Runs the bearer-token check on `request` ahead of handle(), which then does not run it again.
  // What it raises is kept on the request for its place in the chain.
  void authenticate(http::Request& request) const override;
  // True when the bearer-token check found a registered owner key for `request`.
  bool fromOwner(const http::Request& request) const override;

  // Through the server's exception hook (onServerException).
  void reportFailure(std::string_view what) const override;

  // The answer to a request refused before its work began (its workers' queue full, or its body
  // over the budget): 503 with the CORS decoration and an access-log line like any answer, but
  // no bearer-token check and no handler. The lines of refusals are limited to
  // kRefusalLinesPerSecond a second; the rest are counted in one warning once that second is
  // over, so a flood of refusals cannot make the log its amplifier.
  http::Response refuse(const http::Request& request) const override;

  Logger& logger() const { return logger_; }

 private:
  http::Response corsLayer(http::Request& request) const;
  http::Response frameworkLayers(http::Request& request) const;
  http::Response application(http::Request& request) const;
  AccessRecord accessRecord(const http::Request& request) const;
  void writeAccessLog(const AccessRecord& record) const;
  // Reports the refusals whose lines were not written, once their second is over.
  void reportUnwritten(std::chrono::steady_clock::time_point now) const;

  context::AgentCtx& app_;
  Logger& logger_;
  HandlerTable handlers_;
  SessionBackend sessions_;
  PipelineOptions options_;
  RunnerEnv env_;
  mutable RefusalLogLimit refusalLines_;
};

// The server's exception hook: one Error line, source "yesod", "Exception from Warp: " + what.
void onServerException(Logger& logger, std::string_view what,
                       std::source_location location = std::source_location::current());

// The answer to a request whose handling raised outside any handler: 500 "Something went wrong".
http::Response somethingWentWrong();

// The redirect of a path that is not canonical: 301 for GET, 307 otherwise, to the application
// root (https:// and the Host header, or a relative URL without one), the corrected pieces and
// the request's query string.
http::Response cleanPathRedirect(const http::Request& request,
                                 const std::vector<std::string>& corrected);

}  // namespace agent::web
