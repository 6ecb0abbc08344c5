#pragma once
// Points the process's own standard input, output and error at files for a while, so that a test
// can feed and see what a child that inherits them reads and writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::testing {

class RedirectedStdStreams {
 public:
  // Standard input reads `input`; output and error go to files in `dir` (which must exist).
  RedirectedStdStreams(const std::string& dir, std::string_view input)
      : in_(dir + "/stdin"), out_(dir + "/stdout"), err_(dir + "/stderr") {
    std::ofstream(in_, std::ios::binary) << input;
    std::fflush(stdout);
    std::fflush(stderr);
    redirect(0, in_, O_RDONLY);
    redirect(1, out_, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(2, err_, O_WRONLY | O_CREAT | O_TRUNC);
  }
  ~RedirectedStdStreams() { restore(); }
  RedirectedStdStreams(const RedirectedStdStreams&) = delete;
  RedirectedStdStreams& operator=(const RedirectedStdStreams&) = delete;

  // Puts the original streams back (also done on destruction); call it before looking at out()
  // and err(), so that test failures are printed where they belong.
  void restore() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] >= 0) {
        ::dup2(saved_[fd], fd);
        ::close(saved_[fd]);
        saved_[fd] = -1;
      }
    }
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  void redirect(int fd, const std::string& path, int flags) {
    const int file = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (file < 0) {
      restore();
      throw std::runtime_error("cannot open " + path);
    }
    saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::dup2(file, fd);
    ::close(file);
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::string in_, out_, err_;
  int saved_[3] = {-1, -1, -1};
};

}  // namespace agent::testing
