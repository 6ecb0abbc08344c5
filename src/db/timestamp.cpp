/*
 * Converts time stamps to their stored text and back. Rendering splits a stamp into a calendar day
 * and a time of day. Parsing moves one position through the text with two small readers that
 * advance it only on success, then checks the calendar and clock ranges before it builds the
 * stamp.
 */
#include "db/timestamp.hpp"

#include <fmt/format.h>

namespace agent::db {

using domain::failure;

std::string renderTimestamp(Timestamp t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970 too: one second
  // before the epoch becomes 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = tod.subseconds().count();
  if (fraction != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives 005000000, then 005 once the
    // trailing zeros are cut.
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  // Checked first, so the loop never reads past the end of the text.
  if (pos + count > s.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  // A mismatch leaves the position alone, so a caller can try another character at the same place.
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

domain::Result<Timestamp, std::string> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return failure("not a time stamp: " + std::string(text)); };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, d)) {
    return bad();
  }
  if (!expect(text, pos, 'T') && !expect(text, pos, ' ')) {
    return bad();
  }
  if (!readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, sec)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are counted but not added, so they truncate rather than round.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 12) {
      return bad();
    }
    // Scales a short fraction to nanoseconds: .25 reads as 25 and seven more zeros make it
    // 250000000.
    for (std::size_t i = digits; i < 9; ++i) {
      nanos *= 10;
    }
  }
  expect(text, pos, 'Z');
  if (pos != text.size()) {
    return bad();
  }
  // The readers check digits only; ok() refuses days such as February 30.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  return Timestamp{sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos}};
}

}  // namespace agent::db
