// The application logger's line form, its level filter and its writes to a descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "support/temp_dir.hpp"
#include "sys/app_logger.hpp"

namespace agent::sys {
namespace {

using agent::testing::TempDir;

// Rewinds first because the caller's descriptor shares its offset with the writes, which leave it
// at the end of the file. A read error ends the loop like end of file, so the result may then be
// partial.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LogLine, HasTimeLevelSourceMessageAndLocation) {
  auto here = std::source_location::current();
  std::string line = formatLogLine("01/Jan/2024:10:00:00 +0000", LogLevel{LogLevelKind::Error, {}},
                                   "yesod", "boom", &here);
  // rfind from position 0 is a prefix test; it stops at the package name because the path and line
  // after it vary.
  EXPECT_EQ(line.rfind("01/Jan/2024:10:00:00 +0000 [Error#yesod] boom @(agent:", 0), 0u) << line;
  EXPECT_NE(line.find("log_line_test.cpp:" + std::to_string(here.line()) + ":"), std::string::npos);
  EXPECT_EQ(line.back(), '\n');
  // An empty source drops the '#' part and a null location drops the whole "@(...)" tail, while
  // the newline stays.
  EXPECT_EQ(formatLogLine("T", LogLevel{LogLevelKind::Other, "Custom"}, "", "m", nullptr),
            "T [Custom] m\n");
  // The time stamp form: day/month abbreviation/year:time zone.
  EXPECT_TRUE(std::regex_match(formatLogTime(0),
                               std::regex(R"(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})")));
}

TEST(LogFilter, DebugAndNamedLevelsOnlyWithShouldLogAll) {
  struct Case {
    LogLevelKind kind;
    bool written;  // with should-log-all false
  };
  for (auto [kind, written] : {Case{LogLevelKind::Debug, false}, Case{LogLevelKind::Other, false},
                               Case{LogLevelKind::Info, true}, Case{LogLevelKind::Warn, true},
                               Case{LogLevelKind::Error, true}}) {
    // Each kind carries the name "Custom", so the expected result depends on the kind alone.
    EXPECT_EQ(logFilter(false, LogLevel{kind, "Custom"}), written);
    EXPECT_TRUE(logFilter(true, LogLevel{kind, "Custom"}));
  }
}

TEST(AppLoggerTest, WritesFilteredLinesWholeToItsDescriptor) {
  for (LogWrites writes : {LogWrites::Direct, LogWrites::Queued}) {
    SCOPED_TRACE(writes == LogWrites::Direct ? "direct" : "queued");
    TempDir dir;
    int fd = ::open((dir.path() / "out").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    {
      // The inner scope destroys the logger before the file is read, so queued lines must be
      // written by then. The descriptor must outlive the logger, as the test still reads and
      // closes it.
      AppLogger logger(false, fd, writes);
      logDebug(logger, "hidden");
      logInfo(logger, "shown");
      logger.writeLine("raw access line\n");
      std::string big(5000, 'x');
      logger.writeLine(big + "\n");
    }
    std::string out = readAll(fd);
    ::close(fd);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("[Info] shown @("), std::string::npos);
    // The leading newline proves that writeLine adds no time or level prefix.
    EXPECT_NE(out.find("\nraw access line\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(5000, 'x') + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::sys
