/*
 * Turns the configured kind of listen host into a wildcard address plus the IPv6-only flag. The
 * resolver runs for a named host alone, so a wildcard never depends on name resolution.
 */
#include "server/listen_endpoint.hpp"

namespace agent::server {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

ListenEndpoint listenEndpoint(const config::ListenHost& host, unsigned short port,
                              const ResolveListenHost& resolve) {
  switch (host.kind) {
    case config::ListenHostKind::AnyAddress:
    case config::ListenHostKind::AnyIPv4:
    case config::ListenHostKind::OnlyIPv4:
      return {tcp::endpoint(net::ip::address_v4::any(), port), false};
    case config::ListenHostKind::AnyIPv6:
      return {tcp::endpoint(net::ip::address_v6::any(), port), false};
    case config::ListenHostKind::OnlyIPv6:
      return {tcp::endpoint(net::ip::address_v6::any(), port), true};
    case config::ListenHostKind::NamedHost:
      break;
  }
  // An exception from `resolve` passes straight to the caller.
  return {resolve(host.name, port), false};
}

}  // namespace agent::server
