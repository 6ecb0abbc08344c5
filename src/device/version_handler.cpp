#include "device/version_handler.hpp"

#include "config/constants.hpp"
#include "domain/json_write.hpp"

namespace agent::device {

std::string appVersionResJson(const AppVersionRes& res) {
  std::string out;
  domain::JsonWriter w(out);
  w.beginObject().key("version");
  domain::appVersionToJson(w, res.unAppVersionRes);
  w.endObject();
  return out;
}

http::Response getVersionR(const web::HandlerContext&) {
  return http::jsonContent(appVersionResJson(AppVersionRes{config::agentVersion()}));
}

}  // namespace agent::device
