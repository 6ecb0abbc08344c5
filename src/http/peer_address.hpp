#pragma once
// The text of a connection's peer address, as the access log writes it over both protocols.
#include <boost/asio/ip/address.hpp>
#include <string>

namespace agent::http {

// An IPv4 client reached over an IPv6 socket (an IPv4-mapped address, "::ffff:a.b.c.d") as its
// plain IPv4 form "a.b.c.d"; every other address as Asio writes it.
std::string peerAddressText(const boost::asio::ip::address& address);

}  // namespace agent::http
