#include "sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "sys/fd.hpp"

namespace agent::sys {

namespace {

// Takes the error from errno, so call it straight after the system call that failed.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Renames `from` over `to` and makes the rename itself durable.
void renameAndSyncFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    fail("rename " + from.string() + " to", to);
  }
  std::filesystem::path dir = to.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which open would reject.
  if (dir.empty()) {
    dir = ".";
  }
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) {
    ::fsync(dfd.get());
  }
}

}  // namespace

void writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("write", path);
    }
    // write may accept only part of the data: if it takes 4 of 10 bytes, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readWholeFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fail("open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("read", path);
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  // The process id and counter give concurrent writers different names. Staying in the target's
  // folder matters because rename does not work across file systems.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);

  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    fail("create", tmp);
  }
  try {
    writeAll(fd.get(), content, tmp);
    // The creation mode is filtered by the umask; the caller's mode is the one that must hold.
    if (::fchmod(fd.get(), mode) != 0) {
      fail("chmod", tmp);
    }
    if (::fsync(fd.get()) != 0) {
      fail("fsync", tmp);
    }
    // Closed by hand because UniqueFd ignores the result of close. release comes first, so the
    // destructor does not close the number again.
    if (::close(fd.release()) != 0) {
      fail("close", tmp);
    }
    renameAndSyncFolder(tmp, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fail("open", from);
  }
  // The content must reach the disk before the name changes, or a crash could leave the new name
  // on incomplete data.
  if (::fsync(fd.get()) != 0) {
    fail("fsync", from);
  }
  renameAndSyncFolder(from, to);
}

}  // namespace agent::sys
