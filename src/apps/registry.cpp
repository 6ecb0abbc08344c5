/*
 * Builds the registry's URLs, fetches its answers and turns them into domain values. A catalogue
 * body goes from YAML to a JSON document and then, member by member, through readStoreApp; the
 * version answer is parsed as JSON directly. Failures take two routes: an answer that decodes but
 * has the wrong shape comes back as a failed Result, while transport errors and undecodable bodies
 * are thrown. The agent download passes through no parser and streams to a temporary file.
 * HttpsRegistryClient holds references to the HTTPS client and the process runner, so both must
 * outlive it.
 */
#include "apps/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <yaml-cpp/exceptions.h>

#include "apps/yaml_json.hpp"
#include "domain/json_parse.hpp"
#include "domain/show.hpp"
#include "domain/utf8.hpp"
#include "http/url.hpp"
#include "sys/fd.hpp"

namespace agent::apps {

namespace {

using domain::JsonIn;

// Serves both as the URL path of the version request and as the label in RegistryParseE, so a
// change here alters the request as well as the reported error.
constexpr std::string_view kVersionPathLabel = "sys/version/agent";

domain::StoreApp readStoreApp(const config::AppSettings& settings, const std::string& appId,
                              const JsonIn& in) {
  in.requireObject("appmgr app data");
  std::string title = domain::readText(in.member("title"));
  // The members of "description" are read as if they were the app's own keys: a missing one is
  // reported at the app's root, a wrong one at "$.short" / "$.long".
  auto description = [&]() {
    // The object check runs on the member itself, before the new JsonIn built from its bare JSON
    // starts over at the root.
    JsonIn d = in.member("description");
    d.requireObject("Object");
    return JsonIn(d.json());
  };
  std::string shortText = domain::readText(description().member("short"));
  std::string longText = domain::readText(description().member("long"));
  std::string iconType = in.member("icon-type").requireString("String");
  std::vector<domain::StoreAppVersionInfo> versions =
      domain::parseStoreAppVersionInfoList(in.member("version-info"));
  // This must come before front() and begin() + 1, neither of which is valid on an empty vector,
  // so fail has to leave the function.
  if (versions.empty()) {
    in.fail("No Valid Version Info");
  }
  // The first version becomes the head, which latestVersionText later reports as the latest.
  // Nothing here sorts the list.
  domain::NonEmpty<domain::StoreAppVersionInfo> nonEmpty{
      versions.front(),
      std::vector<domain::StoreAppVersionInfo>(versions.begin() + 1, versions.end())};
  // For the id "abc" and the type "png" the inner join gives "icons/abc.png". A type of ".png"
  // gives the same, since addExtension adds no second dot.
  std::string iconUrl =
      joinPath(registryBaseUrl(settings), joinPath("icons", addExtension(appId, iconType)));
  return domain::StoreApp{appId,   std::move(title),   std::move(shortText), std::move(longText),
                          iconUrl, std::move(nonEmpty)};
}

}  // namespace

std::string joinPath(std::string_view left, std::string_view right) {
  if (!right.empty() && right.front() == '/') {
    return std::string(right);
  }
  if (left.empty()) {
    return std::string(right);
  }
  if (right.empty()) {
    return std::string(left);
  }
  // Besides avoiding a doubled slash, this lets registryBaseUrl join the host onto the scheme,
  // whose text already ends with one.
  if (left.back() == '/') {
    return std::string(left) + std::string(right);
  }
  return std::string(left) + "/" + std::string(right);
}

std::string addExtension(std::string_view name, std::string_view extension) {
  if (extension.empty()) {
    return std::string(name);
  }
  if (extension.front() == '.') {
    return std::string(name) + std::string(extension);
  }
  return std::string(name) + "." + std::string(extension);
}

std::string percentEncodeQueryValue(std::string_view value) {
  return http::percentEncode(value, "=");
}

std::string registryBaseUrl(const config::AppSettings& settings) {
  return joinPath("https://", settings.settingsRegistryHost + ":" +
                                  std::to_string(settings.settingsRegistryPort));
}

std::string agentPath(const config::AppSettings& settings, std::string_view fileName) {
  return joinPath(settings.settingsAgentDir, fileName);
}

std::string catalogueUrl(const config::AppSettings& settings) {
  return joinPath(registryBaseUrl(settings), "apps");
}

std::string latestAgentVersionUrl(const config::AppSettings& settings) {
  return joinPath(registryBaseUrl(settings), kVersionPathLabel);
}

std::string agentDownloadUrl(const config::AppSettings& settings,
                             const domain::AppVersionSpecification& spec) {
  // The version requirement's operators (">", "<", "^") may not appear raw in a URL, so the value
  // is encoded here, with "=" and "~" kept as they are.
  std::string query =
      "agent?spec=" + percentEncodeQueryValue(domain::renderAppVersionSpecification(spec));
  // A requirement rendered as ">=0.1.0" ends up as "/sys/agent?spec=%3E=0.1.0" after the base. The
  // "?" and the first "=" are added outside the encoding, which would otherwise turn the "?" into
  // "%3F".
  return joinPath(registryBaseUrl(settings), joinPath("sys", query));
}

void showsPrec(int prec, const RegistryRes& res, std::string& out) {
  domain::openParen(prec > 10, out);
  out += "RegistryRes {registryApps = ";
  domain::showsList(res.registryApps, out);
  out += "}";
  domain::closeParen(prec > 10, out);
}

domain::JsonResult<domain::StoreApp> parseStoreApp(const config::AppSettings& settings,
                                                   const std::string& appId,
                                                   const nlohmann::json& value) {
  return domain::runJsonReader(value,
                               [&](const JsonIn& in) { return readStoreApp(settings, appId, in); });
}

domain::JsonResult<RegistryRes> parseRegistryRes(const config::AppSettings& settings,
                                                 const nlohmann::json& document) {
  // Run for the shape check alone; the returned true carries no data. Without it the loop below
  // would also accept an array, since items() walks one with its indexes as keys, and apps would
  // get ids such as "0".
  auto top = domain::runJsonReader(document, [](const JsonIn& in) {
    in.requireObject("app registry response");
    return true;
  });
  if (!top) {
    return domain::failure(std::move(top).error());
  }
  RegistryRes res;
  // The member's key is the app id; the value itself is not asked for one. An empty object is a
  // valid catalogue and gives an empty list.
  for (const auto& [id, value] : document.items()) {
    auto app = parseStoreApp(settings, id, value);
    if (!app) {
      return domain::failure(std::move(app).error());
    }
    res.registryApps.push_back(std::move(app).value());
  }
  return res;
}

domain::Result<RegistryRes, std::string> readCatalogueBody(const config::AppSettings& settings,
                                                           const std::string& body) {
  nlohmann::json document;
  try {
    // The conversion sits inside the try so that yaml-cpp's errors become RegistryBodyError and
    // callers need not know the YAML library. Other exception types pass through unchanged.
    document = yamlToJson(domain::toUtf8Text(body));
  } catch (const YAML::Exception& e) {
    throw RegistryBodyError(std::string("registry catalogue is not YAML: ") + e.what());
  }
  auto res = parseRegistryRes(settings, document);
  if (!res) {
    return domain::failure(domain::renderJsonFailure(res.error()));
  }
  return std::move(res).value();
}

domain::Result<domain::AppVersion, domain::QbError> readLatestAgentVersion(
    const nlohmann::json& document) {
  auto v = domain::runJsonReader(document, [](const JsonIn& in) {
    in.requireObject("version response");
    return domain::appVersionParser(in.member("version"));
  });
  if (!v) {
    return domain::failure(domain::QbError(domain::RegistryParseE{
        std::string(kVersionPathLabel), domain::renderJsonFailure(v.error())}));
  }
  return *v;
}

std::optional<domain::StoreApp> RegistryClient::getStoreApp(const config::AppSettings& settings,
                                                            const std::string& appId) {
  // Fetches and reads the whole catalogue on each call, so one broken entry makes every id look
  // absent. A caller with several ids to look up does better to call getAvailableApps once.
  auto res = getAvailableApps(settings);
  if (!res) {
    return std::nullopt;
  }
  for (auto& app : res->registryApps) {
    if (app.storeAppId == appId) {
      // Moving the app out is fine because res is local and the loop ends here.
      return std::move(app);
    }
  }
  return std::nullopt;
}

domain::Result<RegistryRes, std::string> HttpsRegistryClient::getAvailableApps(
    const config::AppSettings& settings) {
  // The status check is left off, so an error page is read as a catalogue too and normally fails
  // in the parser. A body over kMaxInMemoryBody raises HttpsError before that.
  HttpResponse r = client_.get(catalogueUrl(settings));
  return readCatalogueBody(settings, r.body);
}

domain::Result<domain::AppVersion, domain::QbError> HttpsRegistryClient::getLatestAgentVersion(
    const config::AppSettings& settings) {
  std::string url = latestAgentVersionUrl(settings);
  // With the status check on, the parsing below sees answers with a status of 200-299 and no
  // others.
  HttpResponse r = client_.get(url, {"Accept: application/json"}, true);
  auto document = domain::parseJson(r.body);
  if (!document) {
    throw JsonDecodeError("the answer of " + url + " is not JSON");
  }
  return readLatestAgentVersion(*document);
}

void HttpsRegistryClient::downloadAgent(const config::AppSettings& settings,
                                        const domain::AppVersionSpecification& spec) {
  std::string url = agentDownloadUrl(settings, spec);
  std::string path = agentPath(settings, kAgentTmpFile);
  {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_TRUNC
    // empties an earlier download at once, so a request that then fails on its status leaves an
    // empty file. The mode 0700 counts only when the file is created.
    sys::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) {
      throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    // The status check keeps an error page out of the file. What the sink throws stops the
    // transfer and comes out of this call, and the descriptor is then closed by its owner.
    client_.getStreaming(url, true, [&](std::string_view chunk) {
      while (!chunk.empty()) {
        // write may take fewer bytes than asked: if it takes 10000 of a 16384-byte chunk, the loop
        // goes round again for the other 6384. An interrupted call wrote nothing and is repeated
        // with the same chunk.
        ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          throw std::system_error(errno, std::generic_category(), "write " + path);
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on. release() gives up ownership first, so the descriptor is
    // not closed twice.
    if (::close(fd.release()) != 0) {
      throw std::system_error(errno, std::generic_category(), "close " + path);
    }
  }
  // Needed for a file that was already there, since open leaves the mode of an existing file as it
  // was.
  runner_.runStatus("chmod", {"700", path}, {});
}

}  // namespace agent::apps
