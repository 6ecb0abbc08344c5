#pragma once
// The key of one slot of the per-request value store (Vault). The application context holds the
// slot key of the authenticated owner key.
#include <cstdint>

namespace agent::http {

struct VaultKey {
  std::uint64_t id = 0;
};

// A per-process unique key of the per-request value store.
VaultKey newVaultKey();

}  // namespace agent::http
