#include "device/status_handler.hpp"

#include "config/constants.hpp"
#include "context/agent_ctx.hpp"
#include "domain/show.hpp"
#include "web/respond_qb_error.hpp"

namespace agent::device {

namespace {

// The display form of a JSON value, constructor style: Object (fromList [("k",String "v")]).
void showsJsonValue(int prec, const domain::JsonValue& v, std::string& out) {
  const bool paren = prec > 10 && !v.is_null();
  domain::openParen(paren, out);
  if (v.is_object()) {
    out += "Object (fromList [";
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      if (!first) {
        out += ',';
      }
      first = false;
      out += '(';
      domain::showsText(key, out);
      out += ',';
      showsJsonValue(0, value, out);
      out += ')';
    }
    out += "])";
  } else if (v.is_array()) {
    out += "Array [";
    bool first = true;
    for (const auto& value : v) {
      if (!first) {
        out += ',';
      }
      first = false;
      showsJsonValue(0, value, out);
    }
    out += ']';
  } else if (v.is_string()) {
    out += "String ";
    domain::showsText(v.get_ref<const std::string&>(), out);
  } else if (v.is_boolean()) {
    out += "Bool ";
    out += domain::showBool(v.get<bool>());
  } else if (v.is_number()) {
    out += "Number ";
    out += v.dump();
  } else {
    out += "Null";
  }
  domain::closeParen(paren, out);
}

}  // namespace

domain::JsonValue deviceSpecs() { return domain::JsonValue{{"model", "Mirel 0"}}; }

void serverResToJson(domain::JsonWriter& w, const ServerRes& res) {
  w.beginObject();
  w.key("status");
  domain::appStatusToJson(w, res.serverStatus);
  w.key("versionInstalled");
  domain::appVersionToJson(w, res.serverVersionInstalled);
  w.key("versionLatest");
  domain::appVersionToJson(w, res.serverVersionLatest);
  w.key("specs").value(res.serverSpecs);
  w.endObject();
}

void showsPrec(int prec, const ServerRes& res, std::string& out) {
  const bool paren = prec > 10;
  domain::openParen(paren, out);
  out += "ServerRes {serverStatus = ";
  domain::showsPrec(0, res.serverStatus, out);
  out += ", serverVersionInstalled = ";
  domain::showsPrec(0, res.serverVersionInstalled, out);
  out += ", serverVersionLatest = ";
  domain::showsPrec(0, res.serverVersionLatest, out);
  out += ", serverSpecs = ";
  showsJsonValue(0, res.serverSpecs, out);
  out += '}';
  domain::closeParen(paren, out);
}

http::Response serverStatusAnswer(const http::web::HandlerContext& ctx,
                                  const LatestAgentVersion& latest) {
  auto version = http::web::orRespondWithQbError(ctx, latest());
  const ServerRes res{domain::AppStatus::Running, config::agentVersion(), version, deviceSpecs()};
  return http::jsonContent(domain::jsonText(res, serverResToJson));
}

http::Response getServerR(const http::web::HandlerContext& ctx, apps::RegistryClient& registry) {
  return serverStatusAnswer(
      ctx, [&ctx, &registry] { return registry.getLatestAgentVersion(ctx.app().agentSettings()); });
}

}  // namespace agent::device
