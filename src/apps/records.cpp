/*
 * Turns the records of the app routes into JSON, reads the install request, and gives the same
 * records a display form. The ToJson functions write to a JsonWriter supplied by their caller, and
 * the render functions pass them to jsonText to get a string. summaryMembers serves both the
 * catalogue list and the full entry, so a change there alters both answers. The showsPrec
 * overloads produce constructor-style text through ShowCon, independently of the JSON.
 */
#include "apps/records.hpp"

#include <chrono>
#include <cstdio>

#include "domain/show.hpp"

namespace agent::apps {

namespace {

using domain::JsonWriter;

// The six summary members of an available app, inside an object the caller opened.
void summaryMembers(JsonWriter& w, const AvailableApp& pair) {
  const auto& [app, installed] = pair;
  w.key("id").string(app.storeAppId);
  w.key("title").string(app.storeAppTitle);
  w.key("versionInstalled");
  // The key is written either way, so a client sees null, not a missing member, for an app that is
  // not installed.
  if (installed) {
    domain::appVersionToJson(w, *installed);
  } else {
    w.null();
  }
  w.key("versionLatest").string(latestVersionText(app));
  w.key("iconURL").string(app.storeAppIconUrl);
  w.key("descriptionShort").string(app.storeAppDescriptionShort);
}

// The usual display form of a time: "2020-01-02 03:04:05.123456789 UTC", the fraction without
// trailing zeros and left out when zero.
void showsTime(sys::WallTime t, std::string& out) {
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  out += buf;
  long long ns = hms.subseconds().count();
  if (ns != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns is written as .005000000 and
    // trimmed to .005. The loop needs no length check, because ns is not zero and some other digit
    // stops it.
    std::snprintf(buf, sizeof buf, ".%09lld", ns);
    std::string frac = buf;
    while (frac.back() == '0') {
      frac.pop_back();
    }
    out += frac;
  }
  out += " UTC";
}

}  // namespace

// Cuts to milliseconds without rounding and always writes three digits: 5.1239 seconds gives
// 05.123Z, and a whole second gives .000Z, where showsTime would leave the fraction out.
std::string renderStatusTime(sys::WallTime t) {
  // Cut before the split into day and time, so that subseconds() counts milliseconds, as the
  // three-digit field expects.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(ms);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{ms - days};
  char buf[40];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()),
      static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// The latest version is the head of the version list. Its place is taken as given and not compared
// with the tail, so whoever builds the list decides which one is latest. The head is a member of
// its own, so there is no empty case.
std::string latestVersionText(const domain::StoreApp& app) {
  return domain::renderAppVersion(app.storeAppVersions.head.storeAppVersionInfoVersion);
}

// The answer is a bare array; the field name availableApps appears only in the display form.
void availableAppsResToJson(JsonWriter& w, const AvailableAppsRes& res) {
  domain::writeJsonArray(w, res.availableApps, [](JsonWriter& aw, const AvailableApp& pair) {
    aw.beginObject();
    summaryMembers(aw, pair);
    aw.endObject();
  });
}

std::string renderAvailableAppsRes(const AvailableAppsRes& res) {
  return domain::jsonText(res, availableAppsResToJson);
}

void availableAppFullResToJson(JsonWriter& w, const AvailableAppFullRes& res) {
  const domain::StoreApp& app = res.availableAppFull.first;
  w.beginObject();
  summaryMembers(w, res.availableAppFull);
  w.key("descriptionLong").string(app.storeAppDescriptionLong);
  // The head goes first and the tail follows in its stored order, so the array has at least one
  // element and begins with the version shown as versionLatest.
  w.key("versions").beginArray();
  domain::storeAppVersionInfoToJson(w, app.storeAppVersions.head);
  for (const auto& v : app.storeAppVersions.tail) {
    domain::storeAppVersionInfoToJson(w, v);
  }
  w.endArray();
  w.endObject();
}

std::string renderAvailableAppFullRes(const AvailableAppFullRes& res) {
  return domain::jsonText(res, availableAppFullResToJson);
}

// The catalogue entry supplies id, title, latest version and icon, and the tool's record the
// installed version, Tor address and status. versionInstalled is never null here, unlike in the
// summary members.
void installedAppResToJson(JsonWriter& w, const InstalledAppRes& res) {
  // The names bind by position, so they must follow the order of the tuple in the record.
  const auto& [store, server, status, at] = res.installedApp;
  w.beginObject();
  w.key("id").string(store.storeAppId);
  w.key("title").string(store.storeAppTitle);
  w.key("versionLatest").string(latestVersionText(store));
  w.key("versionInstalled");
  domain::appVersionToJson(w, server.serverAppVersionInstalled);
  w.key("iconURL").string(store.storeAppIconUrl);
  w.key("torAddress").string(server.serverAppTorService);
  w.key("status");
  domain::appStatusToJson(w, status);
  w.key("statusAt").string(renderStatusTime(at));
  w.endObject();
}

std::string renderInstalledAppRes(const InstalledAppRes& res) {
  return domain::jsonText(res, installedAppResToJson);
}

InstallNewAppReq parseInstallNewAppReq(const domain::JsonIn& in) {
  in.requireObject("Install New App Request");
  // Separate statements fix the order of reading: when both members are faulty, the one in id is
  // met first.
  std::string id = domain::readText(in.member("id"));
  std::string version = domain::readText(in.member("version"));
  return InstallNewAppReq{std::move(id), std::move(version)};
}

void showsPrec(int prec, const AvailableAppsRes& res, std::string& out) {
  domain::ShowCon(prec, "AvailableAppsRes", out).field("availableApps", res.availableApps).done();
}

void showsPrec(int prec, const AvailableAppFullRes& res, std::string& out) {
  domain::ShowCon(prec, "AvailableAppFullRes", out)
      .field("availableAppFull", res.availableAppFull)
      .done();
}

void showsPrec(int prec, const InstalledAppRes& res, std::string& out) {
  // The four-tuple, "(store,server,status,time)". Named apart, not as a structured binding: a
  // lambda may not capture one before C++20, and clang 14 (the fuzz build) does not yet.
  const auto& store = std::get<0>(res.installedApp);
  const auto& server = std::get<1>(res.installedApp);
  const auto& status = std::get<2>(res.installedApp);
  const auto& at = std::get<3>(res.installedApp);
  // The precedence argument is ignored because the tuple brings its own parentheses; for the same
  // reason its parts are shown at precedence 0.
  auto installedApp = [&](int, std::string& o) {
    o += '(';
    domain::showsValue(0, store, o);
    o += ',';
    domain::showsValue(0, server, o);
    o += ',';
    domain::showsValue(0, status, o);
    o += ',';
    // The time takes the display form with the trimmed fraction, not the millisecond form of the
    // JSON answer.
    showsTime(at, o);
    o += ')';
  };
  domain::ShowCon(prec, "InstalledAppRes", out).field("installedApp", installedApp).done();
}

void showsPrec(int prec, const InstallNewAppReq& req, std::string& out) {
  domain::ShowCon(prec, "InstallNewAppReq", out)
      .field("installNewAppId", req.installNewAppId)
      .field("installNewAppVersion", req.installNewAppVersion)
      .done();
}

}  // namespace agent::apps
