#pragma once
// The server's TLS policy: TLS 1.2 and 1.3 only, forward-secret AEAD suites in the server's order,
// released record buffers between requests, read-ahead, one session ticket, the certificate and
// key checked against each other, and the ALPN protocols offered in order of preference.
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace agent::server {

class ServerTlsContext {
 public:
  // Raises std::runtime_error naming the file that cannot be used.
  ServerTlsContext(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                   const std::vector<std::string>& alpnProtocols);
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  boost::asio::ssl::context& context() { return context_; }

 private:
  boost::asio::ssl::context context_;
  std::string alpnWire_;  // the offered protocols in ALPN wire form, read by the callback
};

}  // namespace agent::server
