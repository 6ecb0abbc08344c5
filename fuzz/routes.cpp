// Route parsing and path cleaning on raw request targets: splitting, percent-decoding, the query
// string, cleaning, parsing into a route and the ways back (rendering, joining, the text form).
// A path the server builds for a route is one it takes back as that route.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/check.hpp"
#include "http/url.hpp"
#include "web/route.hpp"

using namespace agent::http;
using namespace agent::web;

namespace {

bool hasEmptyPiece(const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) {
    if (p.empty()) {
      return true;
    }
  }
  return false;
}

// Joining pieces and reading the path back gives the pieces again.
void checkJoinRoundTrip(const std::vector<std::string>& pieces) {
  std::string path = renderRoutePath("", pieces);
  CleanedPath back = cleanPath(decodePathPieces(splitTarget(path).first));
  FUZZ_CHECK(!back.corrected);
  FUZZ_CHECK(back.pieces == pieces);
}

void checkRoute(const Route& route) {
  auto [pieces, query] = renderRoute(route);
  FUZZ_CHECK(query.empty());
  auto again = parseRoute(pieces);
  FUZZ_CHECK(again && *again == route);
  checkJoinRoundTrip(pieces);
  // Each of the route's methods finds its own row; the route alone for a method it has not.
  for (auto method : routeMethods(route.kind)) {
    RouteMatch match = matchRoute(routeRows(), pieces, method);
    FUZZ_CHECK(match.route && *match.route == route);
    FUZZ_CHECK(match.row && match.row->kind == route.kind && match.row->method == method);
  }
  RouteMatch other = matchRoute(routeRows(), pieces, "TRACE");
  FUZZ_CHECK(other.route && *other.route == route && !other.row);
  for (bool asArgument : {false, true}) {
    auto read = readRoute(showRoute(route, asArgument));
    FUZZ_CHECK(read && *read == route);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);

  auto [path, rawQuery] = splitTarget(target);
  FUZZ_CHECK(path.find('?') == std::string_view::npos);
  std::vector<std::string> pieces = decodePathPieces(path);

  CleanedPath cleaned = cleanPath(pieces);
  if (cleaned.corrected) {
    FUZZ_CHECK(hasEmptyPiece(pieces) && !hasEmptyPiece(cleaned.pieces));
    FUZZ_CHECK(!cleanPath(cleaned.pieces).corrected);
  } else {
    FUZZ_CHECK(cleaned.pieces.size() == pieces.size());
    if (auto route = parseRoute(cleaned.pieces)) {
      checkRoute(*route);
    }
  }
  checkJoinRoundTrip(pieces);

  // Every piece, whatever its bytes, can be the app id of a route.
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(percentDecode(percentEncode(piece)) == piece);
    checkRoute(Route{RouteKind::AppConfigR, piece});
  }
  checkRoute(Route{RouteKind::StartServerAppR, std::string(target)});

  // Written parameters read back the same, but for the parameter with neither key nor value
  // (from a lone "="), which is written as nothing.
  QueryParams query = parseQuery(rawQuery);
  std::erase_if(query, [](const auto& kv) { return kv.first.empty() && kv.second.empty(); });
  std::string joined = renderRoutePath("https://host", {"v0"}, query);
  FUZZ_CHECK(parseQuery(splitTarget(joined).second) == query);
  (void)queryValue(rawQuery, "spec");

  if (auto route = readRoute(target)) {
    checkRoute(*route);
  }
  return 0;
}
