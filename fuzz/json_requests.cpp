// The JSON request bodies: registration, install, agent update and app configuration. The first
// input byte picks the request, the rest is the body as it arrives with "application/json". Any
// body is read or refused with a message; what is read keeps the values the body held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/records.hpp"
#include "apps/yaml_json.hpp"
#include "auth/jws.hpp"
#include "auth/register_handler.hpp"
#include "device/update_handler.hpp"
#include "domain/json_read.hpp"
#include "domain/version.hpp"
#include "fuzz/support/check.hpp"
#include "web/json_body.hpp"

using namespace agent;

namespace {

void registration(const nlohmann::json& doc) {
  auto req = domain::runJsonReader(doc, auth::parseRegisterReq);
  if (!req) {
    return;
  }
  FUZZ_CHECK(doc.is_object() && doc.contains("productKey") && doc.contains("pubKey"));
  FUZZ_CHECK(req->registerProductKey == doc["productKey"].get<std::string>());
  auto key = auth::decodeHexPubKey(doc["pubKey"].get<std::string>());
  FUZZ_CHECK(key && *key == req->registerPubKey);
  // Only keys that can verify a signature are ever taken.
  FUZZ_CHECK(auth::isCurvePoint(req->registerPubKey));
}

void install(const nlohmann::json& doc) {
  auto req = domain::runJsonReader(doc, apps::parseInstallNewAppReq);
  if (!req) {
    return;
  }
  FUZZ_CHECK(req->installNewAppId == doc["id"].get<std::string>());
  FUZZ_CHECK(req->installNewAppVersion == doc["version"].get<std::string>());
}

void update(const http::Request& request, const nlohmann::json& doc) {
  auto req = domain::runJsonReader(doc, device::updateAgentReqParser);
  auto body = device::readUpdateAgentBody(request);
  FUZZ_CHECK(body.ok() == req.ok());
  if (!req) {
    return;
  }
  FUZZ_CHECK(*body == *req);
  const auto& spec = req->updateAgentVersionSpecification;
  auto again = domain::appVersionSpecificationParser(domain::renderAppVersionSpecification(spec));
  FUZZ_CHECK(again && *again == spec);
}

// The configuration is handed to the tool as YAML, which must read back as the same value.
void configuration(const nlohmann::json& doc) {
  std::string yaml = apps::jsonToYaml(doc);
  nlohmann::json back = apps::yamlToJson(yaml);
  if (back != doc) {
    std::fprintf(stderr, "json: %s\nyaml: %s\nback: %s\n", doc.dump().c_str(), yaml.c_str(),
                 back.dump().c_str());
  }
  FUZZ_CHECK(back == doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const unsigned which = data[0] % 4;
  http::Request request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/json");
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto parsed = web::parseJsonBody(request);
  if (!parsed) {
    if (which == 2) {
      FUZZ_CHECK(!device::readUpdateAgentBody(request));
    }
    return 0;
  }
  const nlohmann::json& doc = *parsed;
  switch (which) {
    case 0:
      registration(doc);
      break;
    case 1:
      install(doc);
      break;
    case 2:
      update(request, doc);
      break;
    default:
      configuration(doc);
      break;
  }
  return 0;
}
