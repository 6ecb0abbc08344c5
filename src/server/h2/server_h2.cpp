/*
 * Compares the protocol OpenSSL negotiated by ALPN with HTTP/2's name.
 */
#include "server/h2/server_h2.hpp"

#include <string_view>

namespace agent::server::h2 {

bool alpnChoseH2(const SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  // Null means no protocol was agreed; the name is not NUL-terminated, so `length` must bound it.
  return protocol != nullptr &&
         std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

}  // namespace agent::server::h2
