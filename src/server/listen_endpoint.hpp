#pragma once
// Where the server listens: the choice of the address to bind from the configured host and port,
// apart from the socket calls that bind it.
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "config/settings.hpp"

namespace agent::server {

struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  bool v6only = false;  // an IPv6 socket that takes IPv6 connections only
};

// Resolves a host name to the address to bind (passive, numeric service); throws when it cannot.
using ResolveListenHost =
    std::function<boost::asio::ip::tcp::endpoint(const std::string& name, unsigned short port)>;

// The endpoint for `host` and `port`: the IPv4 wildcard for "*", "*4" and "!4", the IPv6 wildcard
// for "*6" and "!6" (taking IPv6 only for "!6"), and a named host as `resolve` gives it.
ListenEndpoint listenEndpoint(const config::ListenHost& host, unsigned short port,
                              const ResolveListenHost& resolve);

}  // namespace agent::server
