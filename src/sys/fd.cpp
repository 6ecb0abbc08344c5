#include "sys/fd.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace agent::sys {

namespace {

// Keeps a pipe end off the standard descriptors 0-2: a child's dup2 onto a descriptor that is
// already the same number would leave it close-on-exec, and the child would lose that stream.
UniqueFd aboveStandard(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) {
    return owned;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl(F_DUPFD_CLOEXEC)");
  }
  return UniqueFd(moved);
}

}  // namespace

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  Pipe p;
  p.read = aboveStandard(r.release());
  p.write = aboveStandard(w.release());
  return p;
}

}  // namespace agent::sys
