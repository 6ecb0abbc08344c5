#pragma once
// The app registry: its app catalogue, the latest agent version and the agent download, over the
// process's one HTTPS client.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/https_client.hpp"
#include "config/settings.hpp"
#include "domain/app.hpp"
#include "domain/error.hpp"
#include "domain/json_read.hpp"
#include "domain/result.hpp"
#include "domain/version.hpp"
#include "sys/process.hpp"

namespace agent::apps {

// ---- URLs and paths (pure) ----

// Joins two path parts: a right part that begins with "/" replaces the left one; an empty part
// gives the other; otherwise the two are joined with exactly one "/" (none added when the left
// part already ends with one).
std::string joinPath(std::string_view left, std::string_view right);
// The name with an extension: unchanged for an empty extension, the extension appended when it
// begins with ".", else name + "." + extension.
std::string addExtension(std::string_view name, std::string_view extension);
// A query value with every byte other than ASCII letters, digits, "-", ".", "_", "~" and "="
// percent-encoded (upper-case hex): ">=0.1.0" becomes "%3E=0.1.0".
std::string percentEncodeQueryValue(std::string_view value);

// "https://" + host + ":" + port, the port always written.
std::string registryBaseUrl(const config::AppSettings& settings);

inline constexpr std::string_view kAgentFileName = "agent";
inline constexpr std::string_view kAgentTmpFile = "agent-tmp";
// A file of the agent directory (the setting agent-dir).
std::string agentPath(const config::AppSettings& settings, std::string_view fileName);

// The URLs of the four registry requests.
std::string catalogueUrl(const config::AppSettings& settings);
std::string latestAgentVersionUrl(const config::AppSettings& settings);
std::string agentDownloadUrl(const config::AppSettings& settings,
                             const domain::AppVersionSpecification& spec);

// ---- The catalogue (pure) ----

// The catalogue: one StoreApp per member of the registry's document, in no defined order.
struct RegistryRes {
  std::vector<domain::StoreApp> registryApps;
  bool operator==(const RegistryRes&) const = default;
};
// RegistryRes {registryApps = [...]}; in parentheses above 10.
void showsPrec(int prec, const RegistryRes& res, std::string& out);

// One catalogue member (reader "appmgr app data"), read as if it were the document root.
domain::JsonResult<domain::StoreApp> parseStoreApp(const config::AppSettings& settings,
                                                   const std::string& appId,
                                                   const nlohmann::json& value);
// The whole document (reader "app registry response"); the first failing member fails it all.
domain::JsonResult<RegistryRes> parseRegistryRes(const config::AppSettings& settings,
                                                 const nlohmann::json& document);
// A catalogue body: YAML (or JSON) read with parseRegistryRes; a document of the wrong shape gives
// the failure text "Error in <location>: <reason>". A body that is not YAML at all raises
// RegistryBodyError.
domain::Result<RegistryRes, std::string> readCatalogueBody(const config::AppSettings& settings,
                                                           const std::string& body);

// A registry answer that could not be read at all (the catalogue body is not YAML).
class RegistryBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoded latest-version answer (reader "version response"): its "version" member, or
// RegistryParseE "sys/version/agent" with the failure text.
domain::Result<domain::AppVersion, domain::QbError> readLatestAgentVersion(
    const nlohmann::json& document);

// ---- The requests ----

class RegistryClient {
 public:
  virtual ~RegistryClient() = default;

  // Fetches and reads the catalogue. Any status is taken as the catalogue. Transport failures
  // raise HttpsError; a body that is not YAML raises RegistryBodyError.
  virtual domain::Result<RegistryRes, std::string> getAvailableApps(
      const config::AppSettings& settings) = 0;

  // The catalogue app with exactly this id; nothing when there is none or the document has the
  // wrong shape. Raises as getAvailableApps.
  std::optional<domain::StoreApp> getStoreApp(const config::AppSettings& settings,
                                              const std::string& appId);

  // The registry's latest agent version. A status outside 200-299 raises HttpStatusError, a body
  // that is not JSON raises JsonDecodeError; a JSON answer of the wrong shape is RegistryParseE.
  virtual domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings& settings) = 0;

  // Downloads the agent executable matching the version requirement into agentPath(settings,
  // kAgentTmpFile), streamed to disk, then runs "chmod 700" on it (its status is not looked at).
  // The file is opened (created with mode 0700, truncated, never through a symbolic link) before
  // the request is sent and is left as it is on failure. Raises on every failure.
  virtual void downloadAgent(const config::AppSettings& settings,
                             const domain::AppVersionSpecification& spec) = 0;
};

class HttpsRegistryClient final : public RegistryClient {
 public:
  // `runner` runs chmod for the download.
  HttpsRegistryClient(HttpsClient& client, sys::ProcessRunner& runner)
      : client_(client), runner_(runner) {}

  domain::Result<RegistryRes, std::string> getAvailableApps(
      const config::AppSettings& settings) override;
  domain::Result<domain::AppVersion, domain::QbError> getLatestAgentVersion(
      const config::AppSettings& settings) override;
  void downloadAgent(const config::AppSettings& settings,
                     const domain::AppVersionSpecification& spec) override;

 private:
  HttpsClient& client_;
  sys::ProcessRunner& runner_;
};

}  // namespace agent::apps
