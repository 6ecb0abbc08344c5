#include "web/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "http/url.hpp"
#include "web/overrides.hpp"

namespace agent::web {
namespace {

using Pieces = std::vector<std::string>;

TEST(RouteParse, MatchesEachPatternAndNothingElse) {
  struct Case {
    Pieces pieces;
    std::optional<Route> expected;
  };
  const std::vector<Case> cases = {
      {{"version"}, Route{RouteKind::VersionR, {}}},
      {{"v0"}, Route{RouteKind::ServerR, {}}},
      {{"v0", "apps", "installed"}, Route{RouteKind::InstalledAppsR, {}}},
      {{"v0", "apps", "install"}, Route{RouteKind::InstallNewAppR, {}}},
      {{"v0", "apps", "installed", "a b/c", "start"}, Route{RouteKind::StartServerAppR, "a b/c"}},
      {{"v0", "apps", "installed", "x", "stop"}, Route{RouteKind::StopServerAppR, "x"}},
      {{"v0", "apps", "installed", "", "config"}, Route{RouteKind::AppConfigR, ""}},
      {{"v0", "apps", "available"}, Route{RouteKind::AvailableAppsR, {}}},
      {{"v0", "apps", "available", "abc"}, Route{RouteKind::AvailableAppByIdR, "abc"}},
      {{"v0", "update"}, Route{RouteKind::UpdateAgentR, {}}},
      {{"v0", "register"}, Route{RouteKind::RegisterR, {}}},
      {{"v0", "tor"}, Route{RouteKind::TorAddressR, {}}},
      {{}, std::nullopt},
      {{"Version"}, std::nullopt},
      {{"v1"}, std::nullopt},
      {{"v0", "apps", "installed", "abc"}, std::nullopt},
      {{"v0", "apps", "installed", "a", "b", "start"}, std::nullopt},
      {{"v0", "apps", "available", "abc", "more"}, std::nullopt},
      {{"v0", "apps", "installed", "abc", "Start"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    auto got = parseRoute(c.pieces);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->kind, c.expected->kind);
      EXPECT_EQ(got->appId, c.expected->appId);
    }
  }
}

// routeRow and matchRoute rely on the table's order: rows in Endpoint order, the rows of one route
// adjacent and alike but for their method.
TEST(RouteTable, RowsInEndpointOrderEachRouteTogetherWithOneMethodEach) {
  const RouteRows& rows = routeRows();
  ASSERT_EQ(rows.size(), kEndpointCount);
  std::vector<RouteKind> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RouteRow& row = rows[i];
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.name));
    EXPECT_EQ(static_cast<std::size_t>(row.endpoint), i);
    EXPECT_EQ(&routeRow(row.endpoint), &row);
    if (i > 0 && rows[i - 1].kind == row.kind) {
      EXPECT_EQ(rows[i - 1].pattern, row.pattern);
      EXPECT_EQ(rows[i - 1].name, row.name);
      EXPECT_NE(rows[i - 1].method, row.method);
      continue;
    }
    EXPECT_EQ(std::find(seen.begin(), seen.end(), row.kind), seen.end()) << "rows apart";
    seen.push_back(row.kind);
    EXPECT_EQ(routeName(row.kind), row.name);
  }
  EXPECT_EQ(seen.size(), kAllRouteKinds.size());
}

TEST(RouteMatch, FindsTheRowOfTheExactMethodOrOnlyTheRoute) {
  const RouteRows& rows = routeRows();
  const Pieces config = {"v0", "apps", "installed", "x", "config"};
  for (auto [method, endpoint] :
       {std::pair{"GET", Endpoint::GetAppConfigR}, std::pair{"PATCH", Endpoint::PatchAppConfigR}}) {
    RouteMatch m = matchRoute(rows, config, method);
    ASSERT_TRUE(m.row) << method;
    EXPECT_EQ(m.row->endpoint, endpoint);
    EXPECT_EQ(m.route, (Route{RouteKind::AppConfigR, "x"}));
  }
  for (const char* method : {"POST", "get", ""}) {
    RouteMatch m = matchRoute(rows, config, method);
    EXPECT_FALSE(m.row) << method;
    EXPECT_TRUE(m.route) << method;
  }
  RouteMatch none = matchRoute(rows, {"v0", "nowhere"}, "GET");
  EXPECT_FALSE(none.route);
  EXPECT_FALSE(none.row);
}

TEST(RouteRender, RoundTripsThroughParseJoinAndClean) {
  for (RouteKind kind : kAllRouteKinds) {
    for (std::string id : {"abc", "", "-", "--", "a b%/é"}) {
      Route route{kind, routeHasAppId(kind) ? id : ""};
      SCOPED_TRACE(showRoute(route));
      auto [pieces, query] = renderRoute(route);
      EXPECT_TRUE(query.empty());
      auto parsed = parseRoute(pieces);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, route);
      // What the join writes comes back, after decoding and cleaning, as the same route.
      std::string path = renderRoutePath("", pieces);
      auto cleaned = cleanPath(http::decodePathPieces(path));
      EXPECT_FALSE(cleaned.corrected);
      auto again = parseRoute(cleaned.pieces);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, route);
    }
  }
}

TEST(RouteClean, RemovesEmptyPiecesAsCorrectionAndShortensDashes) {
  auto corrected = cleanPath({"v0", "", "tor"});
  EXPECT_TRUE(corrected.corrected);
  EXPECT_EQ(corrected.pieces, (Pieces{"v0", "tor"}));

  auto trailing = cleanPath(http::decodePathPieces("/v0/"));
  EXPECT_TRUE(trailing.corrected);
  EXPECT_EQ(trailing.pieces, (Pieces{"v0"}));

  auto same = cleanPath({"v0", "tor"});
  EXPECT_FALSE(same.corrected);
  EXPECT_EQ(same.pieces, (Pieces{"v0", "tor"}));

  auto dashes = cleanPath({"v0", "apps", "available", "--"});
  EXPECT_FALSE(dashes.corrected);
  EXPECT_EQ(dashes.pieces, (Pieces{"v0", "apps", "available", "-"}));
}

TEST(RouteJoin, WritesRootPiecesAndQuery) {
  EXPECT_EQ(renderRoutePath("https://h:3000", {}), "https://h:3000/");
  EXPECT_EQ(renderRoutePath("", {"v0", "a b", "-", ""}, {{"k", "v w"}, {"flag", ""}}),
            "/v0/a%20b/--/-?k=v%20w&flag");
}

TEST(RouteEquality, ComparesKindAndAppId) {
  EXPECT_NE((Route{RouteKind::StartServerAppR, "a"}), (Route{RouteKind::StopServerAppR, "a"}));
  EXPECT_EQ((Route{RouteKind::AppConfigR, "a"}), (Route{RouteKind::AppConfigR, "a"}));
  EXPECT_NE((Route{RouteKind::AppConfigR, "a"}), (Route{RouteKind::AppConfigR, "A"}));
}

TEST(RouteText, ShowAndReadAreInverse) {
  EXPECT_EQ(showRoute({RouteKind::VersionR, {}}), "VersionR");
  EXPECT_EQ(showRoute({RouteKind::AppConfigR, "a\"b"}), "AppConfigR \"a\\\"b\"");
  EXPECT_EQ(showRoute({RouteKind::AppConfigR, "x"}, true), "(AppConfigR \"x\")");
  for (RouteKind kind : kAllRouteKinds) {
    Route r{kind, routeHasAppId(kind) ? "i\\d\n\x01\x39" : ""};
    auto back = readRoute(" (" + showRoute(r, true) + ") ");
    ASSERT_TRUE(back) << showRoute(r);
    EXPECT_EQ(*back, r);
  }
  for (std::string bad :
       {"", "Nope", "VersionR x", "AppConfigR", "AppConfigR abc", "AppConfigR \"unterminated"}) {
    EXPECT_FALSE(readRoute(bad)) << bad;
  }
}

TEST(Url, DecodesPathPiecesAndQueries) {
  EXPECT_EQ(http::decodePathPieces(""), Pieces{});
  EXPECT_EQ(http::decodePathPieces("/"), Pieces{});
  EXPECT_EQ(http::decodePathPieces("/a%20b/c+d/%zz/%4"), (Pieces{"a b", "c+d", "%zz", "%4"}));
  EXPECT_EQ(http::decodePathPieces("//v0"), (Pieces{"", "v0"}));
  auto q = http::parseQuery("a=1&&b&c=x%20y+z&a=2");
  EXPECT_EQ(q, (http::QueryParams{{"a", "1"}, {"b", ""}, {"c", "x y z"}, {"a", "2"}}));
}

// The query overrides take the first parameter of their name if it has a value ("=", even an
// empty one); a first one without "=" is no override, and a later one does not count. In the
// table "@" stands for "method" and for "accept".
TEST(QueryOverrides, TakeTheFirstParameterIfItHasAValue) {
  struct Case {
    std::string_view query;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"x=1", std::nullopt},
      {"_@", std::nullopt},
      {"x=1&_@", std::nullopt},
      {"_@&_@=GET", std::nullopt},
      {"_@=", ""},
      {"_@=GET", "GET"},
      {"_@=PATCH&_@=GET", "PATCH"},
      {"x&&_@=PUT", "PUT"},
      {"%5F@=GET", "GET"},
      {"_@=PA%54CH", "PATCH"},
      {"_@=a+b%3D", "a b="},
      {"_@s=GET&_x@=GET", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::string_view word : {"method", "accept"}) {
      std::string query(c.query);
      for (auto at = query.find('@'); at != std::string::npos; at = query.find('@')) {
        query.replace(at, 1, word);
      }
      SCOPED_TRACE(query);
      EXPECT_EQ(http::queryValue(query, "_" + std::string(word)), c.value);

      http::Request request;
      request.rawQuery = query;
      request.headers.set("Accept", "application/json");
      applyAcceptOverride(request);
      bool method = word == "method";
      EXPECT_EQ(overriddenMethod("POST", query), method ? c.value.value_or("POST") : "POST");
      EXPECT_EQ(request.headers.get("Accept"),
                method ? "application/json" : c.value.value_or("application/json"));
      EXPECT_EQ(overriddenMethod("GET", query), "GET");
    }
  }
}

}  // namespace
}  // namespace agent::web
