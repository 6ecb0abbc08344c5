#pragma once
// Route dispatch and the framework's handler runner: every request that passed the middleware
// chain and path cleaning has its handler run, the one of the route table's row its routing
// matched, or it gets the framework's 404 / 405 / 413 answer.
#include <array>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/json_write.hpp"
#include "web/cookie_session.hpp"
#include "web/error_response.hpp"
#include "web/handler.hpp"
#include "web/route.hpp"

namespace agent::web {

using Handler = std::function<http::Response(const HandlerContext&)>;
using AppIdHandler = std::function<http::Response(const HandlerContext&, const std::string& appId)>;

// One handler per row of the route table, bound by naming the row. A row left unbound answers 501.
class HandlerTable {
 public:
  void bind(Endpoint endpoint, Handler handler);
  // For the rows whose route has an app id: the handler gets it beside the context.
  void bind(Endpoint endpoint, AppIdHandler handler);
  bool bound(Endpoint endpoint) const;
  // The handler of `endpoint`; one that answers 501 when unbound.
  const AppIdHandler& handler(Endpoint endpoint) const;

 private:
  std::array<AppIdHandler, kEndpointCount> handlers_;
};

// The key guards of the route table's rows: returns when `guard` lets the handler's request
// through, throws the refusal (EarlyResponse) otherwise.
using GuardCheck = std::function<void(Guard guard, const HandlerContext& ctx)>;

// Thrown by a handler (or the dispatch's own not-found / bad-method handlers) to end the request
// with one of the framework's error answers.
struct FrameworkError {
  ErrorCondition condition;
};

// What every dispatch gets: built once per server start.
struct RunnerEnv {
  context::AgentCtx& app;
  Logger& logger;
  const SessionBackend& sessions;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  // Applies the rows' guards; empty: the guards let every request through (tests of the
  // framework alone).
  GuardCheck guards;
};

// The 413 rule: the body is over kMaxRequestBodyLength (declared so, or found so while reading a
// body without a declared length). Checked before any handler or the 404 / 405 answers.
bool overBodyLimit(const http::Request& request);

// The framework's handler runner: the 413 check, the session, the handler context, the row's
// guard, then the handler with the headers "Vary" and "X-XSS-Protection", the answer of its result
// or of what it (or the guard) threw, and the session cookie.
// `action` gets `appId`, the app id of the request's route ("" for a route without one).
http::Response runHandler(const RunnerEnv& env, http::Request& request, Guard guard,
                          const AppIdHandler& action, const std::string& appId = {});

// Runs the handler of the row `request.routing` names through runHandler, or the framework's
// 404 or 405 answer.
http::Response dispatchRequest(const RunnerEnv& env, const HandlerTable& table,
                               const RouteRows& rows, http::Request& request);

// The answer of a list: a JSON array of the elements' JSON forms, in order, compact ("[]" for
// none). `toJson(writer, element)` writes one element.
template <class T, class F>
http::Response jsonListTypedContent(const std::vector<T>& items, F&& toJson) {
  std::string out;
  domain::JsonWriter writer(out);
  domain::writeJsonArray(writer, items, std::forward<F>(toJson));
  return http::jsonContent(std::move(out));
}

}  // namespace agent::web
