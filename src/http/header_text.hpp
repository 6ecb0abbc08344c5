#pragma once
// Small text rules of HTTP header fields, shared by the request types, the transport and the
// middleware.
#include <ctime>
#include <string>
#include <string_view>

namespace agent::http {

// Equal but for the case of ASCII letters, as header names and most tokens compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `s` without leading and trailing blanks and tabs (a field's optional white space).
std::string_view trimOws(std::string_view s);

// The HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);

// The "Date" value for now, formatted once a second on each thread; valid on this thread until
// the next call.
const std::string& currentHttpDate();

}  // namespace agent::http
