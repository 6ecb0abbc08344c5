#include "web/pipeline.hpp"

#include <chrono>

#include "sys/app_logger.hpp"
#include "web/cors.hpp"
#include "web/gzip.hpp"
#include "web/overrides.hpp"
#include "web/route.hpp"

namespace agent::web {

Pipeline::Pipeline(context::AgentCtx& app, Logger& logger, HandlerTable handlers,
                   SessionBackend sessions, PipelineOptions options)
    : app_(app),
      logger_(logger),
      handlers_(std::move(handlers)),
      sessions_(std::move(sessions)),
      options_(std::move(options)),
      env_{app_, logger_, sessions_, [] { return std::time(nullptr); }, options_.guards} {
  if (options_.now) {
    env_.now = options_.now;
  }
  if (!options_.steadyNow) {
    options_.steadyNow = [] { return std::chrono::steady_clock::now(); };
  }
}

void Pipeline::authenticate(http::Request& request) const {
  request.bearer.checked = true;
  if (options_.bearerCheck) {
    try {
      options_.bearerCheck(app_, request);
    } catch (...) {
      request.bearer.failure = std::current_exception();
    }
  }
}

bool Pipeline::fromOwner(const http::Request& request) const {
  return options_.ownerSlot && request.vault.get(*options_.ownerSlot).has_value();
}

AccessRecord Pipeline::accessRecord(const http::Request& request) const {
  AccessRecord record;
  record.clientAddress = clientAddress(request, options_.ipFromHeader);
  record.method = request.method;
  record.target = request.target;
  record.httpVersion = request.httpVersion;
  record.accept = request.headers.get("Accept").value_or("");
  record.referer = request.headers.get("Referer").value_or("");
  record.userAgent = request.headers.get("User-Agent").value_or("");
  record.requestBodyBytes = request.body.size();
  return record;
}

http::Response Pipeline::handle(http::Request request) const {
  if (request.bodyOverBudget) {
    return refuse(request);
  }
  auto started = options_.steadyNow();
  AccessRecord record = accessRecord(request);

  http::Response response;
  try {
    response = corsLayer(request);
  } catch (const http::ClientGone&) {
    // Stopped because its client has left: as for work dropped before it started, a bare 503
    // that nobody reads, and no access-log line.
    return lanes::serviceUnavailable();
  } catch (const std::exception& e) {
    onServerException(logger_, e.what());
    response = somethingWentWrong();
  } catch (...) {
    onServerException(logger_, "unknown exception");
    response = somethingWentWrong();
  }
  if (http::statusHasNoBody(response.status)) {
    // These answers end at their header; a body would be read as the start of the next answer.
    response.body.clear();
    response.headers.remove("Content-Length");
  }

  record.status = response.status;
  record.responseBytes = response.body.size();
  const auto ended = options_.steadyNow();
  record.elapsed = ended - started;
  if (refusalLines_.hasUnwritten()) {
    reportUnwritten(ended);
  }
  writeAccessLog(record);
  return response;
}

http::Response Pipeline::refuse(const http::Request& request) const {
  const auto now = options_.steadyNow();
  http::Response response = lanes::serviceUnavailable();
  corsDecorate(request, response);
  reportUnwritten(now);
  if (refusalLines_.admit(now)) {
    AccessRecord record = accessRecord(request);
    record.status = response.status;
    record.responseBytes = response.body.size();
    writeAccessLog(record);
  }
  return response;
}

void Pipeline::reportUnwritten(std::chrono::steady_clock::time_point now) const {
  if (std::uint64_t count = refusalLines_.takeUnwritten(now)) {
    logWarn(logger_, "Refused " + std::to_string(count) +
                         " more requests with 503 without an access-log line each (at most " +
                         std::to_string(kRefusalLinesPerSecond) + " such lines a second)");
  }
}

WorkPlan Pipeline::plan(http::Request& request) const {
  if (request.bodyOverBudget || isPreflight(request)) {
    return {WorkKind::Inline, false};  // the refusal, the preflight answer
  }
  bool bearer = false;
  if (options_.bearerCheck) {
    auto authorization = request.headers.get("Authorization");
    bearer = authorization && std::string_view(*authorization).starts_with("Bearer ");
  }
  // An answer that needs no handler's blocking step: inline, unless the token is to be checked.
  const WorkPlan quickAnswer{bearer ? WorkKind::Quick : WorkKind::Inline, bearer};
  const http::Request::Routing& routing = decideRouting(options_.routes, request);
  if (routing.corrected || overBodyLimit(request) || !routing.row) {
    return quickAnswer;  // the redirect, 413 before any handler, 404, 405
  }
  const RouteRow& row = options_.routes[*routing.row];
  if (row.work == WorkKind::Inline || (!bearer && options_.keyGuards && row.guard != Guard::None)) {
    return quickAnswer;
  }
  return {row.work, bearer};
}

http::Response Pipeline::corsLayer(http::Request& request) const {
  if (auto preflight = corsPreflight(request)) {
    return std::move(*preflight);
  }
  if (request.bearer.checked) {
    if (request.bearer.failure) {
      std::rethrow_exception(request.bearer.failure);
    }
  } else if (options_.bearerCheck) {
    options_.bearerCheck(app_, request);
  }
  http::Response response = frameworkLayers(request);
  corsDecorate(request, response);
  return response;
}

// Accept override, automatic HEAD, gzip and method override, in the framework's order.
http::Response Pipeline::frameworkLayers(http::Request& request) const {
  applyAcceptOverride(request);
  bool head = request.method == "HEAD";
  if (head) {
    request.method = "GET";
  }
  http::Response response = application(request);
  maybeGzip(request, response);
  if (head) {
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    response.body.clear();
  }
  return response;
}

// The method override and path cleaning of the routing, then the dispatch.
http::Response Pipeline::application(http::Request& request) const {
  const http::Request::Routing& routing = decideRouting(options_.routes, request);
  request.method = routing.method;
  if (routing.corrected) {
    return cleanPathRedirect(request, routing.pieces);
  }
  request.pathPieces = routing.pieces;
  return dispatchRequest(env_, handlers_, options_.routes, request);
}

void Pipeline::writeAccessLog(const AccessRecord& record) const {
  const std::string text = options_.detailedLogging
                               ? detailedLogBlock(record)
                               : apacheLogLine(record, sys::formatLogTime(env_.now()));
  if (options_.accessLogSink) {
    options_.accessLogSink(text);
  } else {
    logger_.writeLine(text);
  }
}

void onServerException(Logger& logger, std::string_view what, std::source_location location) {
  logger.log(LogLevel{LogLevelKind::Error, {}}, "yesod",
             std::string("Exception from Warp: ") + std::string(what), &location);
}

void Pipeline::reportFailure(std::string_view what) const { onServerException(logger_, what); }

http::Response somethingWentWrong() {
  http::Response r;
  r.status = 500;
  r.headers.set("Content-Type", http::kTextContentType);
  r.body = "Something went wrong";
  return r;
}

http::Response cleanPathRedirect(const http::Request& request,
                                 const std::vector<std::string>& corrected) {
  std::string root;
  if (auto host = request.headers.get("Host")) {
    root = "https://" + *host;
  }
  std::string location = renderRoutePath(root, corrected);
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  http::Response r;
  r.status = request.method == "GET" ? 301 : 307;
  r.headers.set("Location", location);
  r.headers.set("Content-Type", "text/plain");
  r.body = "Redirecting";
  return r;
}

}  // namespace agent::web
