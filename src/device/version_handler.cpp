#include "device/version_handler.hpp"

#include "config/constants.hpp"
#include "domain/json_write.hpp"

namespace agent::device {

std::string appVersionResJson(const AppVersionRes& res) {
  std::string out;
  domain::JsonWriter w(out);
  w.beginObject().key("version");
  domain::writeAppVersion(w, res.unAppVersionRes);
  w.endObject();
  return out;
}

std::string showAppVersionRes(const AppVersionRes& res, int prec) {
  std::string body =
      "AppVersionRes {unAppVersionRes = " + domain::renderAppVersion(res.unAppVersionRes) + "}";
  return prec > 10 ? "(" + body + ")" : body;
}

http::Response getVersionR(const http::web::HandlerContext&) {
  return http::jsonContent(appVersionResJson(AppVersionRes{config::agentVersion()}));
}

}  // namespace agent::device
