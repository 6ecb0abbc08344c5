#include "device/update_handler.hpp"

#include <nlohmann/json.hpp>

#include "auth/guards.hpp"
#include "domain/show.hpp"

namespace agent::device {

std::string_view updateInitStatusText(UpdateInitStatus status) {
  switch (status) {
    case UpdateInitStatus::UpdatingAlreadyInProgress:
      return "UpdatingAlreadyInProgress";
    case UpdateInitStatus::UpdatingCommence:
      return "UpdatingCommence";
  }
  return "UpdatingCommence";
}

std::string showUpdateAgentReq(const UpdateAgentReq& req, bool asArgument) {
  std::string out;
  domain::openParen(asArgument, out);
  out += "UpdateAgentReq {updateAgentVersionSpecification = ";
  out += domain::renderAppVersionSpecification(req.updateAgentVersionSpecification);
  out += "}";
  domain::closeParen(asArgument, out);
  return out;
}

UpdateAgentReq updateAgentReqParser(const domain::JsonIn& in) {
  in.requireObject("update agent request");
  return UpdateAgentReq{domain::appVersionSpecificationValueParser(in.member("versionSpecification"))};
}

domain::JsonValue updateAgentResToJson(const UpdateAgentRes& res) {
  domain::JsonValue v = domain::JsonValue::object();
  v["status"] = std::string(updateInitStatusText(res.status));
  return v;
}

void writeUpdateAgentRes(domain::JsonWriter& w, const UpdateAgentRes& res) {
  w.beginObject().key("status").string(updateInitStatusText(res.status)).endObject();
}

domain::Result<UpdateAgentReq, std::string> readUpdateAgentBody(
    const std::optional<std::string>& contentType, std::string_view body) {
  std::string_view type = contentType ? std::string_view(*contentType) : std::string_view();
  type = type.substr(0, type.find(';'));
  if (!contentType || type != "application/json") {
    return domain::failure("Non-JSON content type: " +
                           (contentType ? "Just " + domain::showText(*contentType)
                                        : std::string("Nothing")));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return domain::failure(std::string(e.what()));
  }
  auto req = domain::runJsonReader(doc, updateAgentReqParser);
  if (!req) {
    return domain::failure(req.error().message);
  }
  return *req;
}

UpdateAgentRes requestAgentUpdate(core::OneSlotBox<domain::AppVersionSpecification>& box,
                                  const UpdateAgentReq& req) {
  return UpdateAgentRes{box.tryPut(req.updateAgentVersionSpecification)
                            ? UpdateInitStatus::UpdatingCommence
                            : UpdateInitStatus::UpdatingAlreadyInProgress};
}

http::Response postUpdateAgentR(const http::HandlerContext& ctx) {
  auth::requireAuthorizedKey(ctx);
  auto req = readUpdateAgentBody(ctx.request().headers.get("Content-Type"), ctx.request().body);
  if (!req) {
    ctx.invalidArguments({req.error()});
  }
  std::string out;
  domain::JsonWriter w(out);
  writeUpdateAgentRes(w, requestAgentUpdate(ctx.app().agentUpdateBox(), *req));
  return http::jsonContent(std::move(out));
}

}  // namespace agent::device
