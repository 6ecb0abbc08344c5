#include "web/dispatch.hpp"

#include <exception>

namespace agent::http::web {

namespace {

void logHandlerError(Logger& logger, std::string_view text) {
  logger.log(LogLevel{LogLevelKind::Error, {}}, "yesod-core", text, nullptr);
}

Response failureResponse(const RunnerEnv& env, const ErrorCondition& condition,
                         const Request& request) {
  try {
    return errorResponse(condition, request);
  } catch (const std::exception& e) {
    logHandlerError(env.logger, std::string("Error handler failed: ") + e.what());
  } catch (...) {
    logHandlerError(env.logger, "Error handler failed");
  }
  Response r;
  r.status = 500;
  r.headers.set("Content-Type", kTextContentType);
  r.body = "Internal Server Error";
  return r;
}

Response notImplemented(const HandlerContext&) {
  Response r;
  r.status = 501;
  r.headers.set("Content-Type", kTextContentType);
  r.body = "Not Implemented";
  return r;
}

Handler bind(const AppIdHandler& h, const std::string& appId) {
  if (!h) {
    return notImplemented;
  }
  return [&h, &appId](const HandlerContext& ctx) { return h(ctx, appId); };
}

Handler orNotImplemented(const Handler& h) { return h ? h : Handler(notImplemented); }

Handler handlerFor(const HandlerTable& t, const Route& route, std::string_view method) {
  switch (route.kind) {
    case RouteKind::VersionR:
      return orNotImplemented(t.getVersionR);
    case RouteKind::ServerR:
      return orNotImplemented(t.getServerR);
    case RouteKind::InstalledAppsR:
      return orNotImplemented(t.getInstalledAppsR);
    case RouteKind::StartServerAppR:
      return bind(t.postStartServerAppR, route.appId);
    case RouteKind::StopServerAppR:
      return bind(t.postStopServerAppR, route.appId);
    case RouteKind::AppConfigR:
      return method == "GET" ? bind(t.getAppConfigR, route.appId)
                             : bind(t.patchAppConfigR, route.appId);
    case RouteKind::InstallNewAppR:
      return orNotImplemented(t.postInstallNewAppR);
    case RouteKind::AvailableAppsR:
      return orNotImplemented(t.getAvailableAppsR);
    case RouteKind::AvailableAppByIdR:
      return bind(t.getAvailableAppByIdR, route.appId);
    case RouteKind::UpdateAgentR:
      return orNotImplemented(t.postUpdateAgentR);
    case RouteKind::RegisterR:
      return orNotImplemented(t.postRegisterR);
    case RouteKind::TorAddressR:
      return orNotImplemented(t.getTorAddressR);
  }
  return notImplemented;
}

}  // namespace

void permissionDenied(std::string message) {
  throw FrameworkError{{ErrorKind::PermissionDenied, {}, {}, std::move(message)}};
}

void notAuthenticated() { throw FrameworkError{{ErrorKind::NotAuthenticated, {}, {}, {}}}; }

Response runHandler(const RunnerEnv& env, Request& request, const Handler& action) {
  if (request.bodyTooLarge ||
      (request.declaredLength && *request.declaredLength > kMaxRequestBodyLength)) {
    return tooLargeAnswer(request.declaredLength);
  }
  std::time_t now = env.now();
  auto cookies = request.headers.find("Cookie");
  SessionMap session =
      env.sessions.load(cookies ? cookieValue(*cookies, kSessionCookieName) : std::nullopt, now);

  HandlerContext context(env.app, request, env.logger);
  Response response;
  try {
    response = action(context);
  } catch (EarlyResponse& e) {
    response = std::move(e.response);
  } catch (InvalidArguments& e) {
    response = failureResponse(env, {ErrorKind::InvalidArgs, {}, std::move(e.errors), {}}, request);
  } catch (FrameworkError& e) {
    response = failureResponse(env, e.condition, request);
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

Response dispatchRequest(const RunnerEnv& env, const HandlerTable& table, Request& request) {
  auto route = parseRoute(request.pathPieces);
  if (!route) {
    return runHandler(env, request, [](const HandlerContext&) -> Response {
      throw FrameworkError{{ErrorKind::NotFound, {}, {}, {}}};
    });
  }
  for (auto m : routeMethods(route->kind)) {
    if (m == request.method) {
      return runHandler(env, request, handlerFor(table, *route, m));
    }
  }
  return runHandler(env, request, [](const HandlerContext& ctx) -> Response {
    throw FrameworkError{{ErrorKind::BadMethod, ctx.request().method, {}, {}}};
  });
}

}  // namespace agent::http::web
