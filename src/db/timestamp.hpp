#pragma once
// The time stamps of the owner-key table and their stored text form.
#include <chrono>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace agent::db {

// A UTC time stamp, to the nanosecond.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "%FT%T%Q": 2024-01-02T03:04:05, with "." and the fraction only when it is not zero (trailing
// zeros dropped), no zone.
std::string renderTimestamp(Timestamp t);
// Reads the stored form; also accepts a blank for the "T", up to twelve fraction digits (beyond
// nanoseconds they are dropped) and a trailing "Z".
domain::Result<Timestamp, std::string> parseTimestamp(std::string_view text);

}  // namespace agent::db
