#include "web/cookie_session.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "domain/encoding.hpp"
#include "http/header_text.hpp"
#include "sys/file.hpp"

namespace agent::web {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kAad = "_SESSION v1";
// The largest session (serialized) whose cookie a thread keeps for the next answer.
constexpr std::size_t kKeptSessionSize = 1024;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void putLength(std::string& out, std::size_t n) {
  for (int i = 3; i >= 0; --i) {
    out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
}

bool getLength(std::string_view& in, std::size_t& n) {
  if (in.size() < 4) {
    return false;
  }
  n = 0;
  for (int i = 0; i < 4; ++i) {
    n = (n << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  in.remove_prefix(4);
  return n <= in.size();
}

// Plain text of a session: 8 bytes of expiry (seconds, big endian), then length-prefixed keys and
// values; written over `out`.
void serializeInto(std::string& out, const SessionMap& session, std::time_t expiry) {
  out.clear();
  auto e = static_cast<std::uint64_t>(expiry);
  for (int i = 7; i >= 0; --i) {
    out.push_back(static_cast<char>((e >> (8 * i)) & 0xFF));
  }
  for (const auto& [k, v] : session) {
    putLength(out, k.size());
    out += k;
    putLength(out, v.size());
    out += v;
  }
}

std::optional<std::pair<SessionMap, std::time_t>> deserialize(std::string_view in) {
  if (in.size() < 8) {
    return std::nullopt;
  }
  std::uint64_t e = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    e = (e << 8) | static_cast<unsigned char>(in[i]);
  }
  in.remove_prefix(8);
  SessionMap session;
  while (!in.empty()) {
    std::size_t n = 0;
    if (!getLength(in, n)) {
      return std::nullopt;
    }
    std::string k(in.substr(0, n));
    in.remove_prefix(n);
    if (!getLength(in, n)) {
      return std::nullopt;
    }
    session.emplace(std::move(k), std::string(in.substr(0, n)));
    in.remove_prefix(n);
  }
  return std::pair{std::move(session), static_cast<std::time_t>(e)};
}

}  // namespace

std::string loadOrCreateSessionKey(const std::filesystem::path& keyFile) {
  {
    std::ifstream in(keyFile, std::ios::binary);
    if (in) {
      std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && key.size() == kSessionKeySize) {
        return key;
      }
    }
  }
  std::string key(kSessionKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes for the session key");
  }
  sys::writeFileAtomic(keyFile, key, 0600);
  return key;
}

SessionBackend::SessionBackend(std::string key) : key_(std::move(key)) {
  if (key_.size() != kSessionKeySize) {
    throw std::invalid_argument("session key must be 96 bytes");
  }
}

std::string SessionBackend::seal(const SessionMap& session, std::time_t expiry) const {
  std::string plain;
  serializeInto(plain, session, expiry);
  return sealPlain(plain);
}

// The first 32 bytes of the key are the AES-256-GCM key; GCM authenticates as it encrypts.
std::string SessionBackend::sealPlain(std::string_view plain) const {
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
    throw std::runtime_error("no random bytes for a session nonce");
  }
  // Each thread keeps one context with the key schedule already set up: only the nonce changes
  // from one cookie to the next.
  struct KeyedCtx {
    CipherCtx ctx;
    std::string key;
  };
  thread_local KeyedCtx keyed;
  if (!keyed.ctx || keyed.key != key_) {
    keyed.ctx.reset(EVP_CIPHER_CTX_new());
    keyed.key.clear();
    if (!keyed.ctx || EVP_EncryptInit_ex(keyed.ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_),
                                         nullptr) != 1) {
      keyed.ctx.reset();
      throw std::runtime_error("session encryption failed");
    }
    keyed.key = key_;
  }
  EVP_CIPHER_CTX* ctx = keyed.ctx.get();
  std::string out = nonce;
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, bytes(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
    keyed.ctx.reset();
    throw std::runtime_error("session encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx, cipher + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) != 1) {
    keyed.ctx.reset();
    throw std::runtime_error("session encryption failed");
  }
  return domain::encodeBase64Url(out);
}

SessionMap SessionBackend::load(std::optional<std::string_view> value, std::time_t now) const {
  if (!value) {
    return {};
  }
  auto raw = domain::decodeBase64Url(*value);
  if (!raw || raw->size() < kNonceSize + kTagSize + 8) {
    return {};
  }
  std::string_view all = *raw;
  auto nonce = all.substr(0, kNonceSize);
  auto cipher = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAad), static_cast<int>(kAad.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) !=
          1) {
    return {};
  }
  auto decoded = deserialize(plain);
  if (!decoded || decoded->second < now) {
    return {};
  }
  return std::move(decoded->first);
}

// Nearly every answer carries the same session (mostly the empty one) with the expiry of the same
// second, so each thread keeps the last cookie it sealed. Sending it again is sending exactly the
// bytes a new seal with that cookie's nonce would give (same key, nonce and plain text), and a
// nonce repeated over the same plain text shows an observer nothing the repeated bytes do not:
// GCM's nonce must only never cover two different plain texts.
std::string SessionBackend::setCookie(const SessionMap& session, std::time_t now) const {
  struct LastCookie {
    std::string key;
    std::string plain;
    std::string cookie;
  };
  thread_local LastCookie last;
  std::string plain;
  std::time_t expiry = now + kSessionTimeout.count();
  serializeInto(plain, session, expiry);
  if (!last.cookie.empty() && last.plain == plain && last.key == key_) {
    return last.cookie;
  }
  std::string out(kSessionCookieName);
  out += '=';
  out += sealPlain(plain);
  out += "; Path=/; Expires=";
  out += http::httpDate(expiry);
  out += "; HttpOnly; Secure";
  if (plain.size() > kKeptSessionSize) {
    return out;  // not kept: a thread holds at most one small cookie
  }
  last.cookie.clear();  // stays empty when a copy below throws
  last.key = key_;
  last.plain = plain;
  last.cookie = out;
  return out;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') {
      item.remove_prefix(1);
    }
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) {
      auto v = item.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') {
        v.remove_suffix(1);
      }
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace agent::web
