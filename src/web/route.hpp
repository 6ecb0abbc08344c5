#pragma once
// The routes of the API, the route table (one row per route and method: pattern, work kind,
// key guard) and the conversions between a route and a URL path.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/url.hpp"
#include "lanes/request_sink.hpp"

namespace agent::web {

enum class RouteKind {
  VersionR,
  ServerR,
  InstalledAppsR,
  StartServerAppR,
  StopServerAppR,
  AppConfigR,
  InstallNewAppR,
  AvailableAppsR,
  AvailableAppByIdR,
  UpdateAgentR,
  RegisterR,
  TorAddressR,
};

inline constexpr std::array kAllRouteKinds = {
    RouteKind::VersionR,        RouteKind::ServerR,        RouteKind::InstalledAppsR,
    RouteKind::StartServerAppR, RouteKind::StopServerAppR, RouteKind::AppConfigR,
    RouteKind::InstallNewAppR,  RouteKind::AvailableAppsR, RouteKind::AvailableAppByIdR,
    RouteKind::UpdateAgentR,    RouteKind::RegisterR,      RouteKind::TorAddressR,
};

// The route/method pairs: one row of the route table each, and one handler each.
enum class Endpoint {
  GetVersionR,
  GetServerR,
  GetInstalledAppsR,
  PostStartServerAppR,
  PostStopServerAppR,
  GetAppConfigR,
  PatchAppConfigR,
  PostInstallNewAppR,
  GetAvailableAppsR,
  GetAvailableAppByIdR,
  PostUpdateAgentR,
  PostRegisterR,
  GetTorAddressR,
};
inline constexpr std::size_t kEndpointCount = 13;

// Who may use a row: anyone, a request signed by a registered owner key, or one signed by the
// root key. The framework applies the row's guard before its handler runs (PipelineOptions::
// guards); a refusal is an empty 401 or 403.
enum class Guard { None, OwnerKey, RootKey };

// One row of the route table: everything the framework knows of a route/method pair before a
// handler is bound to it.
struct RouteRow {
  Endpoint endpoint;
  RouteKind kind;
  std::string_view name;  // "VersionR", ...
  // The pieces of the pattern; "" marks the {app id} position.
  std::vector<std::string_view> pattern;
  std::string_view method;
  // Where its handler's work runs: Inline for a handler that never blocks and is quick (no tool,
  // registry or database), Quick for one that touches only the database or a local file, Fetch
  // for one that fetches from the registry and runs no tool, Tool for one that runs a tool.
  lanes::WorkKind work;
  // The key guard applied before the handler. Without a bearer token a guarded row's answer is
  // the guard's refusal, given at once while the guards refuse (not with the settings'
  // disable-auth).
  Guard guard;
};
using RouteRows = std::vector<RouteRow>;

// The route table, in Endpoint order; rows of one route are adjacent, in method order ("GET"
// before "PATCH" for AppConfigR).
const RouteRows& routeRows();
const RouteRow& routeRow(Endpoint endpoint);

// A route value: its kind and, for the four routes with an {app id} piece, that text.
struct Route {
  RouteKind kind = RouteKind::VersionR;
  std::string appId;  // empty and ignored for the routes without a payload

  friend bool operator==(const Route& a, const Route& b);
};

// "VersionR", "ServerR", ...
std::string_view routeName(RouteKind kind);
std::optional<RouteKind> routeKindFromName(std::string_view name);
bool routeHasAppId(RouteKind kind);
// The methods a route accepts, in table order ("GET" before "PATCH" for AppConfigR).
const std::vector<std::string_view>& routeMethods(RouteKind kind);

// The route's path pieces (its app id in the variable place) and its query parameters (none).
std::pair<std::vector<std::string>, http::QueryParams> renderRoute(const Route& route);

// The route whose pieces equal `pieces` (fixed pieces byte for byte, the variable piece any text),
// or nothing.
std::optional<Route> parseRoute(const std::vector<std::string>& pieces);

// A request's place in a route table: its route (or none: 404) and the row of its method (or none
// while the route is found: 405).
struct RouteMatch {
  std::optional<Route> route;
  const RouteRow* row = nullptr;
};
// Matches `pieces` and `method` (exactly, byte for byte) against `rows`.
RouteMatch matchRoute(const RouteRows& rows, const std::vector<std::string>& pieces,
                      std::string_view method);

// Decides `request.routing` from its method, path pieces and query, once (a decided routing is
// left as it is): HEAD as GET, the method override, the path cleaning and the match in `rows`.
const http::Request::Routing& decideRouting(const RouteRows& rows, http::Request& request);

// The path-cleaning rule: a path with empty pieces is not canonical and gets the list without
// them as a correction; a canonical one is dispatched with every piece made only of dashes
// shortened by one dash.
struct CleanedPath {
  bool corrected = false;  // true: redirect to `pieces`; false: dispatch on `pieces`
  std::vector<std::string> pieces;
};
CleanedPath cleanPath(std::vector<std::string> pieces);

// Writes `root`, then "/" and each piece percent-encoded (an empty list is written as one empty
// piece; a piece that is empty or only dashes gets one more dash), then "?" and the parameters.
std::string renderRoutePath(std::string_view root, const std::vector<std::string>& pieces,
                            const http::QueryParams& query = {});

// Text forms: "VersionR", or "StartServerAppR \"abc\"" for routes with an app id; `asArgument`
// wraps the latter in parentheses. readRoute accepts exactly these forms (blanks and parentheses
// around them allowed).
std::string showRoute(const Route& route, bool asArgument = false);
std::optional<Route> readRoute(std::string_view text);

}  // namespace agent::web
