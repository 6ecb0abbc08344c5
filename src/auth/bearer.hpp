#pragma once
// The bearer-token check of every request: which registered owner key, if any, signed the token
// in the "Authorization" header. It never answers a request; it only leaves the key's row id in
// the request's vault under the context's agentAuthKeySlot. The guards decide what a request
// without one may do.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jws.hpp"
#include "db/authorized_key.hpp"
#include "http/message.hpp"
#include "sys/clock.hpp"
#include "web/pipeline.hpp"

namespace agent::context {
class AgentCtx;
}

namespace agent::auth {

inline constexpr std::string_view kBearerPrefix = "Bearer ";

// What the check found out about one request.
struct BearerDecision {
  // The row id of the first key, in table order, that signed an in-time token.
  std::optional<db::AuthorizedKeyId> keyId;
  // The "Time Mismatch! ..." line, when a registered key signed the token but it is not in time.
  std::optional<std::string> timeMismatch;
};

// The decision for an "Authorization" value (nothing when the request has none) against the key
// table, at `now`. The value must begin with "Bearer " exactly; the rest, untrimmed, is the token.
// Every key is tried; the first that verifies is the match. The token is in time when
// iat <= now <= exp; a token without "iat" or "exp" never is.
BearerDecision checkBearerToken(std::optional<std::string_view> authorization,
                                const std::vector<db::AuthorizedKeyEntity>& keys,
                                sys::WallTime now);

// "Time Mismatch! IAT: <iat>, NOW: <now>, EXP: <exp>", each time as renderNumericDate writes it.
// Holds no part of the token besides these times.
std::string timeMismatchLine(const NumericDate& iat, const NumericDate& now,
                             const NumericDate& exp);

// Where the plain "Time Mismatch!" line of a refused token goes (without its line feed).
using TimeMismatchSink = std::function<void(std::string_view)>;

// The check for one request: reads the clock and, when the "Authorization" value begins with
// "Bearer ", fetches every key row in one transaction on the context's pool (on every such
// request, so a registration or reset is seen at once), decides, writes the line when there is
// one, and puts the key id into the request's vault. A failure of the fetch propagates. A request
// without a bearer token touches no table.
void bearerAuthStep(context::AgentCtx& app, http::Request& request, const sys::Clock& clock,
                    const TimeMismatchSink& out);

// The check as the pipeline runs it, reading `clock` (which must outlive the check). Without
// a sink the line goes to the raw line writer of the context's logger (standard output).
web::BearerCheck bearerAuthMiddleware(const sys::Clock& clock, TimeMismatchSink out = {});

}  // namespace agent::auth
