#include "domain/app.hpp"

#include "domain/show.hpp"

namespace agent::domain {

namespace {

// Appends `label` + " = " style fields: the caller passes the label with its " = ".
void field(std::string& out, bool first, std::string_view label) {
  if (!first) {
    out += ", ";
  }
  out += label;
}

}  // namespace

void showsPrec(int prec, const StoreAppVersionInfo& v, std::string& out) {
  const bool paren = prec > 10;
  openParen(paren, out);
  out += "StoreAppVersionInfo {";
  field(out, true, "storeAppVersionInfoVersion = ");
  showsPrec(0, v.storeAppVersionInfoVersion, out);
  field(out, false, "storeAppVersionInfoReleaseNotes = ");
  showsText(v.storeAppVersionInfoReleaseNotes, out);
  out += '}';
  closeParen(paren, out);
}

std::string showStoreAppVersionInfo(int prec, const StoreAppVersionInfo& v, std::string_view tail) {
  std::string out;
  showsPrec(prec, v, out);
  out += tail;
  return out;
}

StoreAppVersionInfo parseStoreAppVersionInfo(const JsonIn& in) {
  in.requireObject("Store App Version Info");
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
  const bool paren = prec > 10;
  openParen(paren, out);
  out += "ServerApp {";
  field(out, true, "serverAppId = ");
  showsText(app.serverAppId, out);
  field(out, false, "serverAppVersionInstalled = ");
  showsPrec(0, app.serverAppVersionInstalled, out);
  field(out, false, "serverAppTorService = ");
  showsText(app.serverAppTorService, out);
  field(out, false, "serverAppIsConfigured = ");
  out += showBool(app.serverAppIsConfigured);
  out += '}';
  closeParen(paren, out);
}

std::string showServerApp(int prec, const ServerApp& app, std::string_view tail) {
  std::string out;
  showsPrec(prec, app, out);
  out += tail;
  return out;
}

void showsPrec(int prec, const StoreApp& app, std::string& out) {
  const bool paren = prec > 10;
  openParen(paren, out);
  out += "StoreApp {";
  field(out, true, "storeAppId = ");
  showsText(app.storeAppId, out);
  field(out, false, "storeAppTitle = ");
  showsText(app.storeAppTitle, out);
  field(out, false, "storeAppDescriptionShort = ");
  showsText(app.storeAppDescriptionShort, out);
  field(out, false, "storeAppDescriptionLong = ");
  showsText(app.storeAppDescriptionLong, out);
  field(out, false, "storeAppIconUrl = ");
  showsText(app.storeAppIconUrl, out);
  field(out, false, "storeAppVersions = ");
  showsPrec(0, app.storeAppVersions, out);
  out += '}';
  closeParen(paren, out);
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
