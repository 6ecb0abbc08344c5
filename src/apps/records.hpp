#pragma once
// The request and response records of the app routes and their JSON forms.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/app.hpp"
#include "domain/json_read.hpp"
#include "domain/json_write.hpp"
#include "domain/status.hpp"
#include "domain/version.hpp"
#include "sys/clock.hpp"

namespace agent::apps {

using AvailableApp = std::pair<domain::StoreApp, std::optional<domain::AppVersion>>;

// The catalogue list: one pair per catalogue app with its installed version, if any.
struct AvailableAppsRes {
  std::vector<AvailableApp> availableApps;
  bool operator==(const AvailableAppsRes&) const = default;
};
// One catalogue app with its installed version, if any.
struct AvailableAppFullRes {
  AvailableApp availableAppFull;
  bool operator==(const AvailableAppFullRes&) const = default;
};
// One installed app: its catalogue entry, what the tool reports and when.
struct InstalledAppRes {
  std::tuple<domain::StoreApp, domain::ServerApp, domain::AppStatus, sys::WallTime> installedApp;
  bool operator==(const InstalledAppRes&) const = default;
};
// The install request: the id and the version asked for, both exactly as received.
struct InstallNewAppReq {
  std::string installNewAppId;
  std::string installNewAppVersion;
  bool operator==(const InstallNewAppReq&) const = default;
};

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; digits beyond the millisecond are cut, not rounded.
std::string renderStatusTime(sys::WallTime t);

// The version text of the first version the registry lists (not the highest).
std::string latestVersionText(const domain::StoreApp& app);

// JSON: the streaming form and the text it writes.
// The list is a bare array of six-member summaries: "id", "title", "versionInstalled" (null when
// not installed), "versionLatest", "iconURL", "descriptionShort".
void availableAppsResToJson(domain::JsonWriter& w, const AvailableAppsRes& res);
std::string renderAvailableAppsRes(const AvailableAppsRes& res);
// The summary plus "descriptionLong" and "versions".
void availableAppFullResToJson(domain::JsonWriter& w, const AvailableAppFullRes& res);
std::string renderAvailableAppFullRes(const AvailableAppFullRes& res);
// "id", "title", "versionLatest", "versionInstalled", "iconURL", "torAddress", "status",
// "statusAt".
void installedAppResToJson(domain::JsonWriter& w, const InstalledAppRes& res);
std::string renderInstalledAppRes(const InstalledAppRes& res);

// The reader "Install New App Request": an object with the text members "id" and "version",
// read in that order; other members are ignored.
InstallNewAppReq parseInstallNewAppReq(const domain::JsonIn& in);

// Display forms, in record syntax; in parentheses above precedence 10.
void showsPrec(int prec, const AvailableAppsRes& res, std::string& out);
void showsPrec(int prec, const AvailableAppFullRes& res, std::string& out);
void showsPrec(int prec, const InstalledAppRes& res, std::string& out);
void showsPrec(int prec, const InstallNewAppReq& req, std::string& out);

}  // namespace agent::apps
