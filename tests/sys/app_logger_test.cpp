// The application logger's promise under concurrency: every text goes out whole, whatever its
// length and whatever the descriptor is.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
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

// Eight threads, half of them with long texts, write to a pipe that a reader drains slowly (the
// pipe is full most of the time, so a long write goes out in pieces). Every text must come out
// whole: each line is one writer's, and a long block's two lines follow each other. A
// non-blocking pipe must lose nothing either.
TEST(AppLogger, ConcurrentTextsComeOutWholeThroughASlowPipe) {
  constexpr int kWriters = 8;
  constexpr int kTexts = 150;
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "pipe");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (nonBlocking) {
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
      AppLogger logger(false, fds[1]);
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
    while (at < out.size()) {
      const int i = out[at] - 'a';
      const std::string text = i >= 0 && i < kWriters ? textOf(i) : std::string();
      if (!text.empty() && out.compare(at, text.size(), text) == 0) {
        ++whole[i];
        at += text.size();
        continue;
      }
      ++broken;  // skip the broken line and go on counting
      auto end = out.find('\n', at);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(broken, 0u);
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_EQ(whole[i], kTexts) << "writer " << i;
    }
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
