#pragma once
// What the transport asks of a client's socket, and of a failure on it.
#include <boost/system/error_code.hpp>

namespace agent::server {

// True when bytes wait unread in the socket `fd` (the kernel's count, whatever this process has
// read so far).
bool bytesWaiting(int fd);

// True when the peer has closed its side of `fd` or the connection failed.
bool peerHungUp(int fd);

// False for failures that say only that a client went away, timed out or spoke nonsense: not
// worth a log line. Everything else that ends a connection is reported.
bool worthReporting(const boost::system::error_code& ec);

}  // namespace agent::server
