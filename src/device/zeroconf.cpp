#include "device/zeroconf.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "auth/product_key.hpp"
#include "context/agent_ctx.hpp"
#include "device/systemctl.hpp"
#include "domain/encoding.hpp"

namespace agent::device {

std::string hostNameFromProductKey(std::string_view productKey) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(productKey.data(), productKey.size(), digest, &length, EVP_sha256(), nullptr) !=
      1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(kHostNamePrefix) +
         domain::encodeHex(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

std::string zeroConfHostName() { return hostNameFromProductKey(auth::getProductKey()); }

std::string_view withoutExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

void publishZeroConf(std::string_view hostName, std::uint16_t port, sys::ProcessRunner& runner,
                     const AvahiPaths& paths) {
  writeAvahiDaemonConf(hostName, paths.daemonConf);
  bool present = false;
  for (const auto& entry : listAvahiServices(paths.servicesDir)) {
    // Only the name counts: a matching entry is left as it is, whatever port it holds.
    if (withoutExtension(entry) == hostName) {
      present = true;
    }
  }
  if (!present) {
    writeAvahiServiceFile(hostName, {WildcardReplacement::WildcardsEnabled, "%h"},
                          kZeroConfServiceType, port, paths.servicesDir);
  }
  // A failed restart leaves the files in place for the daemon's next start; not an error here.
  (void)systemCtl(runner, ServiceAction::RestartService, kAvahiUnit);
}

}  // namespace agent::device

namespace agent::device {

void publishZeroConf(context::AgentCtx& ctx, sys::ProcessRunner& runner) {
  const std::string host = zeroConfHostName();
  publishZeroConf(host, ctx.agentSettings().settingsPort, runner);
}

}  // namespace agent::device
