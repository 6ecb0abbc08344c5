// The application logger's promise under concurrency: every text goes out whole, whatever its
// length and whatever the descriptor is.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sys/app_logger.hpp"

namespace agent::sys {
namespace {

// The text writer `i` writes over and over: long ones a two-line block of 6,000 bytes, past what
// one write keeps whole, short ones a line of a few hundred bytes.
std::string textOf(int i) {
  const char c = static_cast<char>('a' + i);
  if (i % 2 == 0) {
    return std::string(2999, c) + '\n' + std::string(3000, static_cast<char>(c - 32)) + '\n';
  }
  return std::string(100 + 40 * i, c) + '\n';
}

// The drop count in a line of a queued logger's drop report, or -1 for any other line.
long long droppedCount(std::string_view line) {
  static const std::string kHead = "[Warn] Dropped ";
  auto at = line.find(kHead);
  if (at == std::string_view::npos ||
      line.find(" log texts that standard output did not take in time") == std::string_view::npos) {
    return -1;
  }
  return std::stoll(std::string(line.substr(at + kHead.size())));
}

// Eight threads, half of them with long texts, write to a pipe that a reader drains slowly (the
// pipe is full most of the time, so a long write goes out in pieces). Every text must come out
// whole: each line is one writer's, and a long block's two lines follow each other. A
// non-blocking pipe must lose nothing either; a queued logger may drop texts, and counts each.
TEST(AppLogger, ConcurrentTextsComeOutWholeThroughASlowPipe) {
  constexpr int kWriters = 8;
  constexpr int kTexts = 150;
  struct Case {
    const char* what;
    bool nonBlocking;
    LogWrites writes;
  };
  for (const Case& c :
       {Case{"pipe", false, LogWrites::Direct}, Case{"non-blocking pipe", true, LogWrites::Direct},
        Case{"queued, pipe", false, LogWrites::Queued},
        Case{"queued, non-blocking pipe", true, LogWrites::Queued}}) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (c.nonBlocking) {
      ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    }
    std::string out;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    {
      AppLogger logger(false, fds[1], c.writes);
      std::vector<std::thread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
          const std::string text = textOf(i);
          for (int k = 0; k < kTexts; ++k) {
            logger.writeLine(text);
          }
        });
      }
      for (auto& w : writers) {
        w.join();
      }
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::map<int, int> whole;
    std::size_t at = 0;
    std::size_t broken = 0;
    long long dropped = 0;
    while (at < out.size()) {
      const int i = out[at] - 'a';
      const std::string text = i >= 0 && i < kWriters ? textOf(i) : std::string();
      if (!text.empty() && out.compare(at, text.size(), text) == 0) {
        ++whole[i];
        at += text.size();
        continue;
      }
      auto end = out.find('\n', at);
      end = end == std::string::npos ? out.size() : end + 1;
      if (long long n = droppedCount(std::string_view(out).substr(at, end - at)); n > 0) {
        dropped += n;
      } else {
        ++broken;  // skip the broken line and go on counting
      }
      at = end;
    }
    EXPECT_EQ(broken, 0u);
    long long written = 0;
    for (int i = 0; i < kWriters; ++i) {
      written += whole[i];
      if (c.writes == LogWrites::Direct) {
        EXPECT_EQ(whole[i], kTexts) << "writer " << i;
      }
    }
    EXPECT_EQ(written + dropped, kWriters * kTexts);
  }
}

// The buffer alone: what does not fit is dropped and counted, and so is every text after it until
// the writer has made room; then the count's line goes in where texts are missing, before the next
// text and also when none comes. A text longer than the bound is taken when nothing else waits,
// and every text stays whole and in its order.
TEST(LogBuffer, DropsWhatDoesNotFitAndReportsTheCountWhereTextsAreMissing) {
  auto report = [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; };
  const std::string a(999, 'a'), b(1499, 'b'), c(99, 'c'), d(2999, 'd');
  LogBuffer::Batch batch;

  // After drops, nothing is taken until half the buffer is free, room or not.
  LogBuffer halfway(2000, report);
  EXPECT_TRUE(halfway.push(b + "\n"));
  EXPECT_FALSE(halfway.push(a + "\n"));
  EXPECT_FALSE(halfway.push(c + "\n"));
  ASSERT_TRUE(halfway.take(batch));
  halfway.written(499);
  EXPECT_FALSE(halfway.push(c + "\n"));  // 1001 bytes still held
  halfway.written(1);
  EXPECT_TRUE(halfway.push(c + "\n"));
  ASSERT_TRUE(halfway.take(batch));
  EXPECT_EQ(batch.bytes, "dropped 3\n" + c + "\n");

  // No room: later texts are dropped too, until the writer makes room; then the count goes in
  // without waiting for a further text.
  LogBuffer full(1000, report);
  EXPECT_TRUE(full.push(a + "\n"));
  EXPECT_FALSE(full.push(c + "\n"));
  EXPECT_FALSE(full.push("e\n"));
  ASSERT_TRUE(full.take(batch));
  EXPECT_EQ(batch.bytes, a + "\n");
  EXPECT_FALSE(full.push("f\n"));  // still held by the writer
  full.written(batch.bytes.size());
  EXPECT_EQ(full.unreported(), 0u);
  EXPECT_TRUE(full.push("g\n"));
  ASSERT_TRUE(full.take(batch));
  EXPECT_EQ(batch.bytes, "dropped 3\ng\n");

  // Longer than the bound: taken alone, whole, when nothing else waits.
  LogBuffer small(1000, report);
  EXPECT_TRUE(small.push(d + "\n"));
  EXPECT_FALSE(small.push("h\n"));
  EXPECT_EQ(small.held(), d.size() + 1);
  ASSERT_TRUE(small.take(batch));
  EXPECT_EQ(batch.bytes, d + "\n");

  // Closed: what waits is still taken, nothing new is (but counted), and then the writer is told
  // to end.
  small.close();
  EXPECT_FALSE(small.push("i\n"));
  small.written(batch.bytes.size());
  ASSERT_TRUE(small.take(batch));
  EXPECT_EQ(batch.bytes, "dropped 2\n");  // "h", and "i" after the close
  small.written(batch.bytes.size());
  EXPECT_FALSE(small.take(batch));
}

TEST(LogBuffer, WaitWrittenWaitsForTheTextsTakenBeforeIt) {
  LogBuffer buffer(1000, [](std::uint64_t) { return std::string(); });
  EXPECT_TRUE(buffer.waitWritten(std::chrono::steady_clock::now()));
  buffer.push("one\n");
  EXPECT_FALSE(buffer.waitWritten(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  LogBuffer::Batch batch;
  ASSERT_TRUE(buffer.take(batch));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buffer.written(batch.bytes.size());
  });
  EXPECT_TRUE(buffer.waitWritten(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  writer.join();
}

// One text of writer `i`, numbered `k`, about 100 bytes.
std::string numbered(int i, int k) {
  std::string text = "w" + std::to_string(i) + " " + std::to_string(k) + " ";
  return text + std::string(100 - text.size(), '.') + '\n';
}

// Standard output's reader stops: writers of a queued logger go on at once, what does not fit is
// dropped and counted, and once the reader reads again every text comes out whole, each writer's
// in its order, the count's line among them; the stop writes out the rest.
TEST(AppLogger, QueuedWritersNeverWaitForAStoppedReader) {
  constexpr int kWriters = 4;
  constexpr int kTexts = 5000;  // 2 MB in all: far past the pipe and the buffer
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  {
    AppLogger logger(false, fds[1], LogWrites::Queued, 64 * 1024);
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        for (int k = 0; k < kTexts; ++k) {
          logger.writeLine(numbered(i, k));
        }
        ++done;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < kWriters && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done, kWriters) << "writers waited for a reader that does not read";
    // The reader starts; it reads until the stop has closed the pipe.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      }
    });
    for (auto& w : writers) {
      w.join();
    }
    logger.stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    logger.writeLine("after the stop\n");
    ::close(fds[1]);
    reader.join();
  }
  ::close(fds[0]);

  std::vector<int> last(kWriters, -1);
  long long written = 0, dropped = 0, reports = 0, broken = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string_view line = std::string_view(out).substr(at, end - at);
    at = end;
    if (long long n = droppedCount(line); n > 0) {
      dropped += n;
      ++reports;
      continue;
    }
    int i = -1, k = -1;
    if (std::sscanf(std::string(line).c_str(), "w%d %d ", &i, &k) == 2 && i >= 0 && i < kWriters &&
        line == numbered(i, k) && k > last[i]) {
      last[i] = k;
      ++written;
      continue;
    }
    ++broken;
  }
  EXPECT_EQ(broken, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_GE(reports, 1);
  EXPECT_EQ(written + dropped, kWriters * kTexts);
  EXPECT_EQ(out.find("after the stop"), std::string::npos);
}

// The stop within its deadline: with a reader that reads, everything given is written; with one
// that reads nothing, the stop gives up at its deadline and ends the writer.
TEST(AppLogger, QueuedStopWritesOutWhatWaitsWithinItsDeadline) {
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reader reads" : "reader stopped");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string out;
    std::thread reader;
    if (reads) {
      reader = std::thread([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
          out.append(buf, static_cast<std::size_t>(n));
        }
      });
    }
    constexpr int kTexts = 1500;  // 150 kB: past the pipe, within the buffer
    const auto grace = std::chrono::milliseconds(300);
    {
      AppLogger logger(false, fds[1], LogWrites::Queued);
      for (int k = 0; k < kTexts; ++k) {
        logger.writeLine(numbered(0, k));
      }
      const auto started = std::chrono::steady_clock::now();
      logger.stop(started + grace);
      EXPECT_LT(std::chrono::steady_clock::now() - started, grace + std::chrono::milliseconds(500));
    }
    ::close(fds[1]);
    if (reads) {
      reader.join();
      std::string all;
      for (int k = 0; k < kTexts; ++k) {
        all += numbered(0, k);
      }
      EXPECT_TRUE(out == all) << out.size() << " of " << all.size() << " bytes written";
    }
    ::close(fds[0]);
  }
}

// Which descriptors keep a short write whole against other writes, so that short texts may go
// out without waiting for each other.
TEST(AppLogger, KnowsWhichDescriptorsKeepAShortWriteWhole) {
  agent::testing::TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
  int file = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int devNull = ::open("/dev/null", O_WRONLY);
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  int closed = ::dup(p[1]);
  ::close(closed);
  struct Case {
    const char* what;
    int fd;
    bool whole;
  };
  for (const Case& c : {Case{"pipe", p[1], true}, Case{"local socket", local[0], true},
                        Case{"regular file", file, true}, Case{"/dev/null", devNull, true},
                        Case{"network socket", tcp, false}, Case{"closed", closed, false}}) {
    EXPECT_EQ(AppLogger::shortWritesStayWhole(c.fd), c.whole) << c.what;
  }
  for (int fd : {p[0], p[1], local[0], local[1], file, devNull, tcp}) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace agent::sys
