/*
 * Renders a key for diagnostics, passing its 33 raw bytes through showsText inside a record form.
 */
#include "domain/compressed_key.hpp"

#include "domain/show.hpp"

namespace agent::domain {

void showsPrec(int prec, const CompressedKey& key, std::string& out) {
  openParen(prec > 10, out);
  out += "CompressedKey {unCompressedKey = ";
  showsText(key.byteString(), out);
  out += '}';
  closeParen(prec > 10, out);
}

}  // namespace agent::domain
