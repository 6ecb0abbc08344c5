/*
 * Asks a socket descriptor about its state without waiting, and sorts connection errors into those
 * to log and those to pass over.
 */
#include "server/socket_checks.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace agent::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool bytesWaiting(int fd) {
  int n = 0;
  // A negative descriptor or a failed ioctl counts as nothing waiting. So does a bare close by the
  // peer, which peerHungUp() tells apart.
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // The zero timeout returns at once; poll sets POLLHUP and POLLERR without being asked.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool worthReporting(const boost::system::error_code& ec) {
  if (ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
      ec == net::error::not_connected || ec == net::error::timed_out ||
      ec == net::error::connection_aborted || ec == net::error::bad_descriptor ||
      ec == beast::error::timeout || ec == net::ssl::error::stream_truncated) {
    return false;
  }
  // These categories are quiet as a whole, whatever the code.
  if (ec.category() ==
          bhttp::make_error_code(bhttp::error::end_of_stream).category() ||  // beast http category
      ec.category() == net::error::get_ssl_category()) {
    return false;
  }
  return true;
}

}  // namespace agent::server
