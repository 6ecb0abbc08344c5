#include "device/update_handler.hpp"

#include "domain/show.hpp"
#include "web/json_body.hpp"

namespace agent::device {

std::string_view updateInitStatusText(UpdateInitStatus status) {
  switch (status) {
    case UpdateInitStatus::UpdatingAlreadyInProgress:
      return "UpdatingAlreadyInProgress";
    case UpdateInitStatus::UpdatingCommence:
      return "UpdatingCommence";
  }
  // Only a value outside the enumeration gets here; the text is still a valid status.
  return "UpdatingCommence";
}

std::string showUpdateAgentReq(const UpdateAgentReq& req, bool asArgument) {
  std::string out;
  domain::ShowCon(asArgument ? domain::kArgPrec : 0, "UpdateAgentReq", out)
      .field("updateAgentVersionSpecification", req.updateAgentVersionSpecification)
      .done();
  return out;
}

UpdateAgentReq updateAgentReqParser(const domain::JsonIn& in) {
  in.requireObject("update agent request");
  return UpdateAgentReq{
      domain::appVersionSpecificationValueParser(in.member("versionSpecification"))};
}

void updateAgentResToJson(domain::JsonWriter& w, const UpdateAgentRes& res) {
  w.beginObject().key("status").string(updateInitStatusText(res.status)).endObject();
}

domain::Result<UpdateAgentReq, std::string> readUpdateAgentBody(const http::Request& request) {
  auto doc = web::parseJsonBody(request);
  if (!doc) {
    return domain::failure(doc.error());
  }
  auto req = domain::runJsonReader(*doc, updateAgentReqParser);
  if (!req) {
    return domain::failure(req.error().message);
  }
  return *req;
}

// The status comes from the result of tryPut itself, not from an earlier look at the box, which
// could be outdated by the time of the put when two requests arrive together.
UpdateAgentRes requestAgentUpdate(context::OneSlotBox<domain::AppVersionSpecification>& box,
                                  const UpdateAgentReq& req) {
  return UpdateAgentRes{box.tryPut(req.updateAgentVersionSpecification)
                            ? UpdateInitStatus::UpdatingCommence
                            : UpdateInitStatus::UpdatingAlreadyInProgress};
}

http::Response postUpdateAgentR(const web::HandlerContext& ctx) {
  auto req = web::requireCheckJsonBody(ctx, updateAgentReqParser);
  return http::jsonContent(
      domain::jsonText(requestAgentUpdate(ctx.app().agentUpdateBox(), req), updateAgentResToJson));
}

}  // namespace agent::device
