#include "domain/app.hpp"

#include "domain/show.hpp"

namespace agent::domain {

void showsPrec(int prec, const StoreAppVersionInfo& v, std::string& out) {
  ShowCon(prec, "StoreAppVersionInfo", out)
      .field("storeAppVersionInfoVersion", v.storeAppVersionInfoVersion)
      .field("storeAppVersionInfoReleaseNotes", v.storeAppVersionInfoReleaseNotes)
      .done();
}

std::string showStoreAppVersionInfo(int prec, const StoreAppVersionInfo& v, std::string_view tail) {
  std::string out;
  showsPrec(prec, v, out);
  // The tail goes after the closing parenthesis, so it is never part of the shown value.
  out += tail;
  return out;
}

StoreAppVersionInfo parseStoreAppVersionInfo(const JsonIn& in) {
  in.requireObject("Store App Version Info");
  // Separate statements fix the order: the version is read first, so its failure surfaces before
  // the notes are looked at.
  AppVersion version = appVersionParser(in.member("version"));
  std::string notes = readText(in.member("release-notes"));
  return StoreAppVersionInfo{version, std::move(notes)};
}

std::vector<StoreAppVersionInfo> parseStoreAppVersionInfoList(const JsonIn& in) {
  return readList(in, parseStoreAppVersionInfo);
}

void storeAppVersionInfoToJson(JsonWriter& w, const StoreAppVersionInfo& v) {
  w.beginObject();
  w.key("version").string(appVersionToText(v.storeAppVersionInfoVersion));
  w.key("releaseNotes").string(v.storeAppVersionInfoReleaseNotes);
  w.endObject();
}

void showsPrec(int prec, const ServerApp& app, std::string& out) {
  ShowCon(prec, "ServerApp", out)
      .field("serverAppId", app.serverAppId)
      .field("serverAppVersionInstalled", app.serverAppVersionInstalled)
      .field("serverAppTorService", app.serverAppTorService)
      .field("serverAppIsConfigured", app.serverAppIsConfigured)
      .done();
}

std::string showServerApp(int prec, const ServerApp& app, std::string_view tail) {
  std::string out;
  showsPrec(prec, app, out);
  out += tail;
  return out;
}

void showsPrec(int prec, const StoreApp& app, std::string& out) {
  ShowCon(prec, "StoreApp", out)
      .field("storeAppId", app.storeAppId)
      .field("storeAppTitle", app.storeAppTitle)
      .field("storeAppDescriptionShort", app.storeAppDescriptionShort)
      .field("storeAppDescriptionLong", app.storeAppDescriptionLong)
      .field("storeAppIconUrl", app.storeAppIconUrl)
      .field("storeAppVersions", app.storeAppVersions)
      .done();
}

std::string showStoreApp(int prec, const StoreApp& app, std::string_view tail) {
  std::string out;
  showsPrec(prec, app, out);
  out += tail;
  return out;
}

std::string showsStoreApp(const StoreApp& app, std::string_view tail) {
  return showStoreApp(0, app, tail);
}

}  // namespace agent::domain
