#pragma once
// POST /v0/update: hands a requested agent version requirement to the self-update daemon
// through the one-slot update box, without waiting for the update.
#include <optional>
#include <string>
#include <string_view>

#include "context/agent_ctx.hpp"
#include "domain/json_read.hpp"
#include "domain/json_write.hpp"
#include "domain/result.hpp"
#include "domain/version.hpp"
#include "web/handler.hpp"

namespace agent::device {

enum class UpdateInitStatus { UpdatingAlreadyInProgress, UpdatingCommence };
// The constructor name; also the JSON string.
std::string_view updateInitStatusText(UpdateInitStatus status);

struct UpdateAgentReq {
  domain::AppVersionSpecification updateAgentVersionSpecification;
  bool operator==(const UpdateAgentReq&) const = default;
};

struct UpdateAgentRes {
  UpdateInitStatus status = UpdateInitStatus::UpdatingCommence;
  bool operator==(const UpdateAgentRes&) const = default;
};

// "UpdateAgentReq {updateAgentVersionSpecification = >=0.0.0}", in parentheses as an argument.
std::string showUpdateAgentReq(const UpdateAgentReq& req, bool asArgument = false);

// The JSON reader "update agent request": an object whose member "versionSpecification" is a
// version requirement text; other members are ignored.
UpdateAgentReq updateAgentReqParser(const domain::JsonIn& in);

// {"status":"UpdatingCommence"} or {"status":"UpdatingAlreadyInProgress"}.
void updateAgentResToJson(domain::JsonWriter& w, const UpdateAgentRes& res);

// The request body as the handler reads it: the "Content-Type" cut at its first ";" must be
// exactly "application/json" (else "Non-JSON content type: " and Nothing or Just "<value>"), the
// body must parse as JSON and read as an UpdateAgentReq. The failure is the message the 400
// answer carries.
domain::Result<UpdateAgentReq, std::string> readUpdateAgentBody(const http::Request& request);

// Offers the version requirement to the daemon without waiting: UpdatingCommence when the box took
// it (or handed it to the waiting daemon), UpdatingAlreadyInProgress when it already held one.
UpdateAgentRes requestAgentUpdate(context::OneSlotBox<domain::AppVersionSpecification>& box,
                                  const UpdateAgentReq& req);

// The handler: the owner-key check (skipped with disable-auth), the body, the box; 200 with the
// JSON answer, 401 without a key, 400 for a body that does not read.
http::Response postUpdateAgentR(const web::HandlerContext& ctx);

}  // namespace agent::device
