// The application logger's throughput: THREADS threads each write LINES access-log lines (about
// 110 bytes, the common log form) through one logger to /dev/null and to a pipe that a reader
// thread drains as fast as it can. The time runs from the first line to the last byte written
// (a queued logger's stop included). Prints one line per sink:
//   <sink> <lines/s written> <lines dropped> <calls/s: lines given until the last caller returned>
// Each sink twice: with the logger as the agent builds it, and with a queued logger given room
// for every line (the landed logger is the same in both).
// bench/logger.sh compiles it against the landed logger and against this tree's, and runs both.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/app_logger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string lineOf(int thread, int k) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf,
                        "127.0.0.%d - - [01/Jan/2027:12:00:00 +0000] \"GET /version?n=%07d "
                        "HTTP/1.1\" 200 21 \"-\" \"curl/7.88.1\"\n",
                        thread + 1, k);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A logger of the tree this is compiled against (bench/logger.sh defines LOGGER_QUEUED for this
// tree's): the landed one writes directly; a queued one is stopped at the end, which writes out
// what it holds, and asked for its drops.
std::unique_ptr<agent::sys::AppLogger> makeLogger(int fd, [[maybe_unused]] bool roomForAll) {
#ifdef LOGGER_QUEUED
  // Room for all: the writer's own pace, with nothing dropped (the run's 176 MB held at most).
  return std::make_unique<agent::sys::AppLogger>(
      false, fd, agent::sys::LogWrites::Queued,
      roomForAll ? std::size_t{256} << 20 : agent::sys::kLogBufferBytes);
#else
  return std::make_unique<agent::sys::AppLogger>(false, fd);
#endif
}

std::uint64_t finish([[maybe_unused]] agent::sys::AppLogger& logger) {
#ifdef LOGGER_QUEUED
  logger.stop(Clock::now() + std::chrono::seconds(60));
  return logger.droppedTexts();
#else
  return 0;
#endif
}

struct Result {
  double linesPerSecond;
  std::uint64_t dropped;
  double callsPerSecond;
};

Result run(int fd, int threads, int lines, bool roomForAll) {
  std::vector<std::vector<std::string>> texts(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < lines; ++k) {
      texts[static_cast<std::size_t>(t)].push_back(lineOf(t, k));
    }
  }
  auto logger = makeLogger(fd, roomForAll);
  const auto started = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (const auto& text : texts[static_cast<std::size_t>(t)]) {
        logger->writeLine(text);
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  const double callSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t dropped = finish(*logger);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double written = static_cast<double>(threads) * lines - static_cast<double>(dropped);
  return {written / seconds, dropped, static_cast<double>(threads) * lines / callSeconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 200000;
  auto print = [](const char* sink, bool roomForAll, const Result& r) {
    std::printf("%s%s %.0f %llu %.0f\n", sink, roomForAll ? "-room-for-all" : "", r.linesPerSecond,
                static_cast<unsigned long long>(r.dropped), r.callsPerSecond);
  };
  for (bool roomForAll : {false, true}) {
    int devNull = ::open("/dev/null", O_WRONLY);
    print("dev-null", roomForAll, run(devNull, threads, lines, roomForAll));
    ::close(devNull);

    int fds[2];
    if (::pipe(fds) != 0) {
      return 1;
    }
    std::thread reader([&] {
      static char buf[1 << 16];
      while (::read(fds[0], buf, sizeof buf) > 0) {
      }
    });
    print("pipe", roomForAll, run(fds[1], threads, lines, roomForAll));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }
  return 0;
}
