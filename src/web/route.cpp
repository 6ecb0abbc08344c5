#include "web/route.hpp"

#include <algorithm>

#include "domain/show.hpp"
#include "web/overrides.hpp"

namespace agent::web {

namespace {

using lanes::WorkKind;

const RouteRow& firstRow(RouteKind kind) {
  for (const auto& row : routeRows()) {
    if (row.kind == kind) {
      return row;
    }
  }
  return routeRows().front();  // every kind has a row
}

bool onlyDashes(std::string_view piece) {
  return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c == '-'; });
}

// Appends an app id as the quoted literal of a route's text form, byte by byte: \" \\ \n \t \r,
// the other control bytes and DEL as "\<decimal>\&", every other byte (UTF-8 too) as it is. Not
// the display escapes of domain::showsText, which decode UTF-8 and write each non-ASCII character
// as a decimal escape: this form must read back with readQuoted to the same bytes, whatever they
// are, and keeps a non-ASCII app id readable.
void writeQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\" + std::to_string(c) + "\\&";
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Reads a quoted literal as writeQuoted writes it; the whole of `text` must be the literal.
std::optional<std::string> readQuoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    return std::nullopt;
  }
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      return std::nullopt;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) {
      return std::nullopt;
    }
    char e = text[i];
    if (e == '"' || e == '\\') {
      out.push_back(e);
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == '&') {
      // an empty separator after a numeric escape
    } else if (e >= '0' && e <= '9') {
      unsigned value = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 255) {
          return std::nullopt;
        }
        ++i;
      }
      --i;
      out.push_back(static_cast<char>(value));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

const RouteRows& routeRows() {
  using E = Endpoint;
  using K = RouteKind;
  constexpr auto inl = WorkKind::Inline;
  constexpr auto quick = WorkKind::Quick;
  constexpr auto fetch = WorkKind::Fetch;
  constexpr auto tool = WorkKind::Tool;
  constexpr auto open = Guard::None;
  constexpr auto owner = Guard::OwnerKey;
  constexpr auto root = Guard::RootKey;
  const std::vector<std::string_view> appConfig = {"v0", "apps", "installed", "", "config"};
  // endpoint, route, name, pattern, method, work, guard
  static const RouteRows rows = {
      {E::GetVersionR, K::VersionR, "VersionR", {"version"}, "GET", inl, open},
      {E::GetServerR, K::ServerR, "ServerR", {"v0"}, "GET", fetch, owner},
      {E::GetInstalledAppsR,
       K::InstalledAppsR,
       "InstalledAppsR",
       {"v0", "apps", "installed"},
       "GET",
       tool,
       owner},
      {E::PostStartServerAppR,
       K::StartServerAppR,
       "StartServerAppR",
       {"v0", "apps", "installed", "", "start"},
       "POST",
       tool,
       owner},
      {E::PostStopServerAppR,
       K::StopServerAppR,
       "StopServerAppR",
       {"v0", "apps", "installed", "", "stop"},
       "POST",
       tool,
       owner},
      {E::GetAppConfigR, K::AppConfigR, "AppConfigR", appConfig, "GET", tool, owner},
      {E::PatchAppConfigR, K::AppConfigR, "AppConfigR", appConfig, "PATCH", tool, owner},
      {E::PostInstallNewAppR,
       K::InstallNewAppR,
       "InstallNewAppR",
       {"v0", "apps", "install"},
       "POST",
       tool,
       root},
      {E::GetAvailableAppsR,
       K::AvailableAppsR,
       "AvailableAppsR",
       {"v0", "apps", "available"},
       "GET",
       tool,
       owner},
      {E::GetAvailableAppByIdR,
       K::AvailableAppByIdR,
       "AvailableAppByIdR",
       {"v0", "apps", "available", ""},
       "GET",
       tool,
       open},
      // The update box only, never behind a tool run or a registry fetch.
      {E::PostUpdateAgentR,
       K::UpdateAgentR,
       "UpdateAgentR",
       {"v0", "update"},
       "POST",
       quick,
       owner},
      {E::PostRegisterR, K::RegisterR, "RegisterR", {"v0", "register"}, "POST", quick, open},
      {E::GetTorAddressR, K::TorAddressR, "TorAddressR", {"v0", "tor"}, "GET", quick, open},
  };
  return rows;
}

const RouteRow& routeRow(Endpoint endpoint) {
  return routeRows()[static_cast<std::size_t>(endpoint)];
}

bool operator==(const Route& a, const Route& b) {
  return a.kind == b.kind && (!routeHasAppId(a.kind) || a.appId == b.appId);
}

std::string_view routeName(RouteKind kind) { return firstRow(kind).name; }

std::optional<RouteKind> routeKindFromName(std::string_view name) {
  for (const auto& e : routeRows()) {
    if (e.name == name) {
      return e.kind;
    }
  }
  return std::nullopt;
}

bool routeHasAppId(RouteKind kind) {
  const auto& pattern = firstRow(kind).pattern;
  return std::find(pattern.begin(), pattern.end(), std::string_view()) != pattern.end();
}

const std::vector<std::string_view>& routeMethods(RouteKind kind) {
  static const auto methods = [] {
    std::array<std::vector<std::string_view>, kAllRouteKinds.size()> all;
    for (const auto& row : routeRows()) {
      all[static_cast<std::size_t>(row.kind)].push_back(row.method);
    }
    return all;
  }();
  return methods[static_cast<std::size_t>(kind)];
}

std::pair<std::vector<std::string>, http::QueryParams> renderRoute(const Route& route) {
  std::vector<std::string> pieces;
  for (auto p : firstRow(route.kind).pattern) {
    pieces.emplace_back(p.empty() ? std::string_view(route.appId) : p);
  }
  return {std::move(pieces), {}};
}

std::optional<Route> parseRoute(const std::vector<std::string>& pieces) {
  return matchRoute(routeRows(), pieces, {}).route;
}

RouteMatch matchRoute(const RouteRows& rows, const std::vector<std::string>& pieces,
                      std::string_view method) {
  RouteMatch match;
  for (const auto& row : rows) {
    if (match.route) {
      // The rows of the route found follow it; another route's rows end the search.
      if (row.kind != match.route->kind) {
        break;
      }
    } else {
      if (row.pattern.size() != pieces.size()) {
        continue;
      }
      bool same = true;
      std::string appId;
      for (std::size_t i = 0; i < pieces.size() && same; ++i) {
        if (row.pattern[i].empty()) {
          appId = pieces[i];
        } else {
          same = row.pattern[i] == pieces[i];
        }
      }
      if (!same) {
        continue;
      }
      match.route = Route{row.kind, std::move(appId)};
    }
    if (row.method == method) {
      match.row = &row;
      break;
    }
  }
  return match;
}

const http::Request::Routing& decideRouting(const RouteRows& rows, http::Request& request) {
  http::Request::Routing& routing = request.routing;
  if (routing.decided) {
    return routing;
  }
  routing.decided = true;
  routing.method =
      overriddenMethod(request.method == "HEAD" ? "GET" : request.method, request.rawQuery);
  CleanedPath cleaned = cleanPath(request.pathPieces);
  routing.corrected = cleaned.corrected;
  routing.pieces = std::move(cleaned.pieces);
  if (routing.corrected) {
    return routing;
  }
  const RouteMatch match = matchRoute(rows, routing.pieces, routing.method);
  routing.routeFound = match.route.has_value();
  if (match.row) {
    routing.row = static_cast<std::size_t>(match.row - rows.data());
    routing.appId = match.route->appId;
  }
  return routing;
}

CleanedPath cleanPath(std::vector<std::string> pieces) {
  auto before = pieces.size();
  std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
  if (pieces.size() != before) {
    return {true, std::move(pieces)};
  }
  for (auto& p : pieces) {
    if (onlyDashes(p)) {
      p.erase(0, 1);
    }
  }
  return {false, std::move(pieces)};
}

std::string renderRoutePath(std::string_view root, const std::vector<std::string>& pieces,
                            const http::QueryParams& query) {
  std::string out(root);
  if (pieces.empty()) {
    out.push_back('/');
  }
  for (const auto& p : pieces) {
    out.push_back('/');
    if (p.empty() || onlyDashes(p)) {
      out.push_back('-');
    }
    out += http::percentEncode(p);
  }
  char sep = '?';
  for (const auto& [k, v] : query) {
    out.push_back(sep);
    sep = '&';
    out += http::percentEncode(k);
    if (!v.empty()) {
      out.push_back('=');
      out += http::percentEncode(v);
    }
  }
  return out;
}

std::string showRoute(const Route& route, bool asArgument) {
  if (!routeHasAppId(route.kind)) {
    return std::string(routeName(route.kind));
  }
  std::string out;
  domain::ShowCon(asArgument ? domain::kArgPrec : 0, routeName(route.kind), out)
      .arg([&](int, std::string& o) { writeQuoted(o, route.appId); })
      .done();
  return out;
}

std::optional<Route> readRoute(std::string_view text) {
  text = trimBlanks(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = trimBlanks(text.substr(1, text.size() - 2));
  }
  auto blank = text.find(' ');
  auto kind = routeKindFromName(text.substr(0, blank));
  if (!kind) {
    return std::nullopt;
  }
  if (!routeHasAppId(*kind)) {
    if (blank != std::string_view::npos) {
      return std::nullopt;
    }
    return Route{*kind, {}};
  }
  if (blank == std::string_view::npos) {
    return std::nullopt;
  }
  auto id = readQuoted(trimBlanks(text.substr(blank + 1)));
  if (!id) {
    return std::nullopt;
  }
  return Route{*kind, std::move(*id)};
}

}  // namespace agent::web
