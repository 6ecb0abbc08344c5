#include "http/vault_key.hpp"

#include <atomic>

namespace agent::http {

VaultKey newVaultKey() {
  // A counter, not a service: every key handed out is distinct for the life of the process.
  static std::atomic<std::uint64_t> next{1};
  return VaultKey{next.fetch_add(1)};
}

}  // namespace agent::http
