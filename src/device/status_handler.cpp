#include "device/status_handler.hpp"

#include "config/constants.hpp"
#include "context/agent_ctx.hpp"
#include "domain/show.hpp"
#include "web/respond_qb_error.hpp"

namespace agent::device {

namespace {

// The display form of a JSON value, constructor style: Object (fromList [("k",String "v")]).
void showsJsonValue(int prec, const domain::JsonValue& v, std::string& out) {
  if (v.is_object()) {
    auto members = [&v](int, std::string& o) {
      domain::showsListWith(
          v.items(),
          [](const auto& member, std::string& mo) {
            mo += '(';
            domain::showsText(member.key(), mo);
            mo += ',';
            showsJsonValue(0, member.value(), mo);
            mo += ')';
          },
          o);
    };
    auto fromList = [&](int p, std::string& o) {
      domain::ShowCon(p, "fromList", o).arg(members).done();
    };
    domain::ShowCon(prec, "Object", out).arg(fromList).done();
  } else if (v.is_array()) {
    auto elements = [&v](int, std::string& o) {
      domain::showsListWith(
          v, [](const domain::JsonValue& x, std::string& eo) { showsJsonValue(0, x, eo); }, o);
    };
    domain::ShowCon(prec, "Array", out).arg(elements).done();
  } else if (v.is_string()) {
    domain::ShowCon(prec, "String", out).arg(v.get_ref<const std::string&>()).done();
  } else if (v.is_boolean()) {
    domain::ShowCon(prec, "Bool", out).arg(v.get<bool>()).done();
  } else if (v.is_number()) {
    domain::ShowCon(prec, "Number", out).arg([&](int, std::string& o) { o += v.dump(); }).done();
  } else {
    out += "Null";
  }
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
  domain::ShowCon(prec, "ServerRes", out)
      .field("serverStatus", res.serverStatus)
      .field("serverVersionInstalled", res.serverVersionInstalled)
      .field("serverVersionLatest", res.serverVersionLatest)
      .field("serverSpecs", [&](int p, std::string& o) { showsJsonValue(p, res.serverSpecs, o); })
      .done();
}

http::Response serverStatusAnswer(const web::HandlerContext& ctx,
                                  const LatestAgentVersion& latest) {
  auto version = web::orRespondWithQbError(ctx, latest());
  const ServerRes res{domain::AppStatus::Running, config::agentVersion(), version, deviceSpecs()};
  return http::jsonContent(domain::jsonText(res, serverResToJson));
}

http::Response getServerR(const web::HandlerContext& ctx, apps::RegistryClient& registry) {
  return serverStatusAnswer(ctx, [&ctx, &registry] {
    return registry.getLatestAgentVersion(ctx.app().agentSettings(), ctx.request().gone);
  });
}

}  // namespace agent::device
