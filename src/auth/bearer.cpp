#include "auth/bearer.hpp"

#include <utility>

#include "context/agent_ctx.hpp"

namespace agent::auth {

BearerDecision checkBearerToken(std::optional<std::string_view> authorization,
                                const std::vector<db::AuthorizedKeyEntity>& keys,
                                sys::WallTime now) {
  BearerDecision decision;
  if (!authorization || !authorization->starts_with(kBearerPrefix)) {
    return decision;
  }
  auto jws = parseEs256kJws(authorization->substr(kBearerPrefix.size()));
  if (!jws) {
    return decision;
  }
  // Every key is tried, also after a match, so that the cost does not tell which row matched.
  std::optional<db::AuthorizedKeyId> match;
  for (const auto& row : keys) {
    bool verified = verifyEs256k(*jws, row.key.authorizedKeyPubKey);
    if (verified && !match) {
      match = row.id;
    }
  }
  if (!match) {
    return decision;
  }
  // Reading the claims only after a signature match means that a mismatch line can arise only for
  // a token signed by a registered key.
  auto times = readJwtTimes(jws->payload);
  if (!times || !times->iat || !times->exp) {
    return decision;
  }
  NumericDate current = numericDateFromNanos(now.time_since_epoch().count());
  // Both ends count: with iat 100s and exp 200s, a now of 200s passes and 200.000000001s does not.
  if (*times->iat <= current && current <= *times->exp) {
    decision.keyId = match;
  } else {
    decision.timeMismatch = timeMismatchLine(*times->iat, current, *times->exp);
  }
  return decision;
}

std::string timeMismatchLine(const NumericDate& iat, const NumericDate& now,
                             const NumericDate& exp) {
  return "Time Mismatch! IAT: " + renderNumericDate(iat) + ", NOW: " + renderNumericDate(now) +
         ", EXP: " + renderNumericDate(exp);
}

void bearerAuthStep(context::AgentCtx& app, http::Request& request, const sys::Clock& clock,
                    const TimeMismatchSink& out) {
  sys::WallTime now = clock.now();
  auto authorization = request.headers.get("Authorization");
  if (!authorization || !std::string_view(*authorization).starts_with(kBearerPrefix)) {
    return;  // no token: no key can match, so the table is not read
  }
  auto keys = app.agentDbPool().run(
      [](db::Connection& connection) { return db::selectAuthorizedKeys(connection); });
  BearerDecision decision = checkBearerToken(std::string_view(*authorization), keys, now);
  if (decision.timeMismatch && out) {
    out(*decision.timeMismatch);
  }
  if (decision.keyId) {
    request.vault.put(app.agentAuthKeySlot(), *decision.keyId);
  }
}

web::BearerCheck bearerAuthMiddleware(const sys::Clock& clock, TimeMismatchSink out) {
  return [&clock, out = std::move(out)](context::AgentCtx& app, http::Request& request) {
    if (out) {
      bearerAuthStep(app, request, clock, out);
    } else {
      // Standard output, in its place among the logger's other lines.
      bearerAuthStep(app, request, clock, [&app](std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        app.agentLogger().writeLine(text);
      });
    }
  };
}

}  // namespace agent::auth
