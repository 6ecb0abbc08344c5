#include "domain/status.hpp"

#include <array>

namespace agent::domain {

namespace {

// The parser tries only the statuses listed here: one missing from the list could be written but
// not read back.
constexpr std::array<AppStatus, 5> kAllStatuses = {AppStatus::Running, AppStatus::Stopped,
                                                   AppStatus::Restarting, AppStatus::Removing,
                                                   AppStatus::Dead};

}  // namespace

std::string_view appStatusName(AppStatus s) {
  switch (s) {
    case AppStatus::Running:
      return "Running";
    case AppStatus::Stopped:
      return "Stopped";
    case AppStatus::Restarting:
      return "Restarting";
    case AppStatus::Removing:
      return "Removing";
    case AppStatus::Dead:
      return "Dead";
  }
  return "Dead";
}

std::string_view appActionName(AppAction a) {
  switch (a) {
    case AppAction::Start:
      return "Start";
    case AppAction::Stop:
      return "Stop";
  }
  return "Stop";
}

std::string_view appStatusJsonText(AppStatus s) {
  switch (s) {
    case AppStatus::Running:
      return "RUNNING";
    case AppStatus::Stopped:
      return "STOPPED";
    case AppStatus::Restarting:
      return "RESTARTING";
    case AppStatus::Removing:
      return "REMOVING";
    case AppStatus::Dead:
      return "DEAD";
  }
  return "DEAD";
}

std::string showAppStatus(AppStatus s, std::string_view tail) {
  std::string out(appStatusName(s));
  out += tail;
  return out;
}

std::string showAppAction(AppAction a, std::string_view tail) {
  std::string out(appActionName(a));
  out += tail;
  return out;
}

// The precedence is unused, since a single word needs no parentheses at any level.
void showsPrec(int, AppStatus s, std::string& out) { out += appStatusName(s); }
void showsPrec(int, AppAction a, std::string& out) { out += appActionName(a); }

// The match is exact, case included: "RUNNING" is accepted and "Running" is not.
AppStatus parseAppStatusText(const JsonIn& at, std::string_view text) {
  for (const auto s : kAllStatuses) {
    if (text == appStatusJsonText(s)) {
      return s;
    }
  }
  // fail() is declared [[noreturn]], so no return has to follow.
  at.fail("unknown status");
}

JsonResult<AppStatus> parseAppStatusText(std::string_view text) {
  // A null document that only provides a cursor at the root: the text comes from the argument, and
  // a failure carries the empty path, shown as "$".
  const nlohmann::json none;
  return runJsonReader(none, [&](const JsonIn& at) { return parseAppStatusText(at, text); });
}

AppStatus appStatusParser(const JsonIn& in) {
  // A value that is no string fails in requireString, before any word is compared.
  return parseAppStatusText(in, in.requireString(kAppStatusParserName));
}

std::vector<AppStatus> appStatusListParser(const JsonIn& in) {
  // One bad entry fails the whole list: in ["RUNNING","x"] the failure is at [1] and the first
  // status is lost.
  return readList(in, appStatusParser);
}

void appStatusToJson(JsonWriter& w, AppStatus s) { w.string(appStatusJsonText(s)); }

}  // namespace agent::domain
