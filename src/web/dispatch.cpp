#include "web/dispatch.hpp"

#include <exception>

namespace agent::web {

namespace {

void logHandlerError(Logger& logger, std::string_view text) {
  logger.log(LogLevel{LogLevelKind::Error, {}}, "yesod-core", text, nullptr);
}

http::Response failureResponse(const RunnerEnv& env, const ErrorCondition& condition,
                               const http::Request& request) {
  try {
    return errorResponse(condition, request);
  } catch (const std::exception& e) {
    logHandlerError(env.logger, std::string("Error handler failed: ") + e.what());
  } catch (...) {
    logHandlerError(env.logger, "Error handler failed");
  }
  http::Response r;
  r.status = 500;
  r.headers.set("Content-Type", http::kTextContentType);
  r.body = "Internal Server Error";
  return r;
}

http::Response notImplemented(const HandlerContext&, const std::string&) {
  http::Response r;
  r.status = 501;
  r.headers.set("Content-Type", http::kTextContentType);
  r.body = "Not Implemented";
  return r;
}

}  // namespace

void HandlerTable::bind(Endpoint endpoint, Handler handler) {
  AppIdHandler& slot = handlers_[static_cast<std::size_t>(endpoint)];
  if (!handler) {
    slot = nullptr;
    return;
  }
  slot = [h = std::move(handler)](const HandlerContext& ctx, const std::string&) { return h(ctx); };
}

void HandlerTable::bind(Endpoint endpoint, AppIdHandler handler) {
  handlers_[static_cast<std::size_t>(endpoint)] = std::move(handler);
}

bool HandlerTable::bound(Endpoint endpoint) const {
  return bool(handlers_[static_cast<std::size_t>(endpoint)]);
}

const AppIdHandler& HandlerTable::handler(Endpoint endpoint) const {
  static const AppIdHandler unbound = notImplemented;
  const AppIdHandler& h = handlers_[static_cast<std::size_t>(endpoint)];
  return h ? h : unbound;
}

bool overBodyLimit(const http::Request& request) {
  return request.bodyTooLarge ||
         (request.declaredLength && *request.declaredLength > http::kMaxRequestBodyLength);
}

http::Response runHandler(const RunnerEnv& env, http::Request& request, Guard guard,
                          const AppIdHandler& action, const std::string& appId) {
  if (overBodyLimit(request)) {
    return tooLargeAnswer(request.declaredLength);
  }
  std::time_t now = env.now();
  auto cookies = request.headers.find("Cookie");
  SessionMap session =
      env.sessions.load(cookies ? cookieValue(*cookies, kSessionCookieName) : std::nullopt, now);

  HandlerContext context(env.app, request, env.logger);
  http::Response response;
  try {
    if (guard != Guard::None && env.guards) {
      env.guards(guard, context);
    }
    response = action(context, appId);
  } catch (EarlyResponse& e) {
    response = std::move(e.response);
  } catch (InvalidArguments& e) {
    response = failureResponse(env, {ErrorKind::InvalidArgs, {}, std::move(e.errors), {}}, request);
  } catch (FrameworkError& e) {
    response = failureResponse(env, e.condition, request);
  } catch (const http::ClientGone&) {
    throw;  // no answer to make: the pipeline drops the request
  } catch (const std::exception& e) {
    logHandlerError(env.logger, e.what());
    response = failureResponse(env, {ErrorKind::InternalError, {}, {}, e.what()}, request);
  } catch (...) {
    logHandlerError(env.logger, "unknown exception");
    response =
        failureResponse(env, {ErrorKind::InternalError, {}, {}, "unknown exception"}, request);
  }
  response.headers.add("Vary", "Accept, Accept-Language");
  response.headers.add("X-XSS-Protection", "1; mode=block");
  try {
    response.headers.add("Set-Cookie", env.sessions.setCookie(session, now));
  } catch (const std::exception& e) {
    logHandlerError(env.logger, e.what());
  }
  return response;
}

http::Response dispatchRequest(const RunnerEnv& env, const HandlerTable& table,
                               const RouteRows& rows, http::Request& request) {
  static const AppIdHandler notFound = [](const HandlerContext&,
                                          const std::string&) -> http::Response {
    throw FrameworkError{{ErrorKind::NotFound, {}, {}, {}}};
  };
  static const AppIdHandler badMethod = [](const HandlerContext& ctx,
                                           const std::string&) -> http::Response {
    throw FrameworkError{{ErrorKind::BadMethod, ctx.request().method, {}, {}}};
  };
  const http::Request::Routing& routing = decideRouting(rows, request);
  if (routing.row) {
    const RouteRow& row = rows[*routing.row];
    return runHandler(env, request, row.guard, table.handler(row.endpoint), routing.appId);
  }
  return runHandler(env, request, Guard::None, routing.routeFound ? badMethod : notFound);
}

}  // namespace agent::web
