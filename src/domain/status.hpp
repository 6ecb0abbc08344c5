#pragma once
// The health state of an installed app as the app manager reports it, and the two actions a
// user can ask for.
#include <string>
#include <string_view>
#include <vector>

#include "domain/json_read.hpp"
#include "domain/json_write.hpp"
#include "domain/show.hpp"

namespace agent::domain {

enum class AppStatus { Running, Stopped, Restarting, Removing, Dead };
enum class AppAction { Start, Stop };

// Display forms: "Running" ... "Dead"; "Start", "Stop". Never in parentheses.
std::string_view appStatusName(AppStatus s);
std::string_view appActionName(AppAction a);
std::string showAppStatus(AppStatus s, std::string_view tail);
std::string showAppAction(AppAction a, std::string_view tail);
void showsPrec(int prec, AppStatus s, std::string& out);
void showsPrec(int prec, AppAction a, std::string& out);

// The upper-case form the app manager writes and the API's JSON carries: "RUNNING" ... "DEAD".
std::string_view appStatusJsonText(AppStatus s);

// The whole text must be one of the upper-case forms; anything else fails with "unknown status".
AppStatus parseAppStatusText(const JsonIn& at, std::string_view text);
JsonResult<AppStatus> parseAppStatusText(std::string_view text);
// The reader's name in kind messages.
inline constexpr std::string_view kAppStatusParserName = "health status";
// The JSON reader "health status" and its list reader "[a]".
AppStatus appStatusParser(const JsonIn& in);
std::vector<AppStatus> appStatusListParser(const JsonIn& in);

// JSON: a string holding the upper-case text ("RUNNING", ...).
void appStatusToJson(JsonWriter& w, AppStatus s);

inline bool eqAppStatus(AppStatus a, AppStatus b) { return a == b; }
inline bool eqAppAction(AppAction a, AppAction b) { return a == b; }

}  // namespace agent::domain
