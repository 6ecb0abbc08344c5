#include "server/tls_context.hpp"

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <stdexcept>

namespace agent::server {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 gets only forward-secret AEAD suites; TLS 1.3 keeps OpenSSL's defaults (all AEAD).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  auto* wire = static_cast<std::string*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ServerTlsContext::ServerTlsContext(const std::filesystem::path& certFile,
                                   const std::filesystem::path& keyFile,
                                   const std::vector<std::string>& alpnProtocols)
    : context_(ssl::context::tls_server) {
  SSL_CTX* native = context_.native_handle();
  // TLS 1.2 and 1.3 only: the older versions are deprecated and would need the security level
  // lowered for the whole context.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context_.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  // The server's order of ciphers decides (its list puts forward-secret AEAD ciphers first), not
  // the client's, so an old client cannot talk it into a weaker one it happens to list first.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    throw std::runtime_error("cannot set the TLS 1.2 cipher list");
  }
  // A connection between requests holds no TLS record buffers (about 34 kB each otherwise).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // Records are read with whatever else has arrived, in one receive: the client's last
  // handshake flight and its first request, a record's header and its body, HTTP/2 frames sent
  // back to back. Every connection's TLS state comes from this context, so this is the one place
  // read-ahead is set.
  SSL_CTX_set_read_ahead(native, 1);
  // One TLS 1.3 session ticket per handshake (OpenSSL sends two): a client resumes with one, and
  // each costs an encryption on every new connection.
  SSL_CTX_set_num_tickets(native, 1);
  boost::system::error_code ec;
  context_.use_certificate_chain_file(certFile.string(), ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS certificate " + certFile.string() + ": " +
                             ec.message());
  }
  context_.use_private_key_file(keyFile.string(), ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("cannot read the TLS key " + keyFile.string() + ": " + ec.message());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("the TLS key " + keyFile.string() + " does not match the certificate");
  }
  for (const auto& p : alpnProtocols) {
    alpnWire_.push_back(static_cast<char>(p.size()));
    alpnWire_ += p;
  }
  SSL_CTX_set_alpn_select_cb(native, alpnSelect, &alpnWire_);
}

}  // namespace agent::server
