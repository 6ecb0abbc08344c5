#include "domain/compressed_key.hpp"

#include "domain/show.hpp"

namespace agent::domain {

void showsPrec(int prec, const CompressedKey& key, std::string& out) {
  ShowCon(prec, "CompressedKey", out).field("unCompressedKey", key.byteString()).done();
}

}  // namespace agent::domain
