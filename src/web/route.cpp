#include "web/route.hpp"

#include <algorithm>

namespace agent::http::web {

namespace {

struct RouteEntry {
  RouteKind kind;
  std::string_view name;
  // The pieces of the pattern; "" marks the {app id} position.
  std::vector<std::string_view> pattern;
  std::vector<std::string_view> methods;
};

const std::vector<RouteEntry>& routeTable() {
  static const std::vector<RouteEntry> table = {
      {RouteKind::VersionR, "VersionR", {"version"}, {"GET"}},
      {RouteKind::ServerR, "ServerR", {"v0"}, {"GET"}},
      {RouteKind::InstalledAppsR, "InstalledAppsR", {"v0", "apps", "installed"}, {"GET"}},
      {RouteKind::StartServerAppR,
       "StartServerAppR",
       {"v0", "apps", "installed", "", "start"},
       {"POST"}},
      {RouteKind::StopServerAppR,
       "StopServerAppR",
       {"v0", "apps", "installed", "", "stop"},
       {"POST"}},
      {RouteKind::AppConfigR,
       "AppConfigR",
       {"v0", "apps", "installed", "", "config"},
       {"GET", "PATCH"}},
      {RouteKind::InstallNewAppR, "InstallNewAppR", {"v0", "apps", "install"}, {"POST"}},
      {RouteKind::AvailableAppsR, "AvailableAppsR", {"v0", "apps", "available"}, {"GET"}},
      {RouteKind::AvailableAppByIdR, "AvailableAppByIdR", {"v0", "apps", "available", ""}, {"GET"}},
      {RouteKind::UpdateAgentR, "UpdateAgentR", {"v0", "update"}, {"POST"}},
      {RouteKind::RegisterR, "RegisterR", {"v0", "register"}, {"POST"}},
      {RouteKind::TorAddressR, "TorAddressR", {"v0", "tor"}, {"GET"}},
  };
  return table;
}

const RouteEntry& entry(RouteKind kind) { return routeTable()[static_cast<std::size_t>(kind)]; }

bool onlyDashes(std::string_view piece) {
  return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c == '-'; });
}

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

bool operator==(const Route& a, const Route& b) {
  return a.kind == b.kind && (!routeHasAppId(a.kind) || a.appId == b.appId);
}

std::string_view routeName(RouteKind kind) { return entry(kind).name; }

std::optional<RouteKind> routeKindFromName(std::string_view name) {
  for (const auto& e : routeTable()) {
    if (e.name == name) {
      return e.kind;
    }
  }
  return std::nullopt;
}

bool routeHasAppId(RouteKind kind) {
  switch (kind) {
    case RouteKind::StartServerAppR:
    case RouteKind::StopServerAppR:
    case RouteKind::AppConfigR:
    case RouteKind::AvailableAppByIdR:
      return true;
    case RouteKind::VersionR:
    case RouteKind::ServerR:
    case RouteKind::InstalledAppsR:
    case RouteKind::InstallNewAppR:
    case RouteKind::AvailableAppsR:
    case RouteKind::UpdateAgentR:
    case RouteKind::RegisterR:
    case RouteKind::TorAddressR:
      return false;
  }
  return false;
}

const std::vector<std::string_view>& routeMethods(RouteKind kind) { return entry(kind).methods; }

std::pair<std::vector<std::string>, QueryParams> renderRoute(const Route& route) {
  std::vector<std::string> pieces;
  for (auto p : entry(route.kind).pattern) {
    pieces.emplace_back(p.empty() ? std::string_view(route.appId) : p);
  }
  return {std::move(pieces), {}};
}

std::optional<Route> parseRoute(const std::vector<std::string>& pieces) {
  for (const auto& e : routeTable()) {
    if (e.pattern.size() != pieces.size()) {
      continue;
    }
    bool match = true;
    std::string appId;
    for (std::size_t i = 0; i < pieces.size() && match; ++i) {
      if (e.pattern[i].empty()) {
        appId = pieces[i];
      } else {
        match = e.pattern[i] == pieces[i];
      }
    }
    if (match) {
      return Route{e.kind, std::move(appId)};
    }
  }
  return std::nullopt;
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

std::string joinPath(std::string_view root, const std::vector<std::string>& pieces,
                     const QueryParams& query) {
  std::string out(root);
  if (pieces.empty()) {
    out.push_back('/');
  }
  for (const auto& p : pieces) {
    out.push_back('/');
    if (p.empty() || onlyDashes(p)) {
      out.push_back('-');
    }
    out += percentEncode(p);
  }
  char sep = '?';
  for (const auto& [k, v] : query) {
    out.push_back(sep);
    sep = '&';
    out += percentEncode(k);
    if (!v.empty()) {
      out.push_back('=');
      out += percentEncode(v);
    }
  }
  return out;
}

std::string showRoute(const Route& route, bool asArgument) {
  std::string out(routeName(route.kind));
  if (!routeHasAppId(route.kind)) {
    return out;
  }
  out.push_back(' ');
  writeQuoted(out, route.appId);
  return asArgument ? "(" + out + ")" : out;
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

}  // namespace agent::http::web
