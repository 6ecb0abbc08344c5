#pragma once
// The device's product key: the first line of the file "product_key" in the fixed agent directory.
// Knowing it is the proof, at owner registration, that the caller holds the device.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent::auth {

// "/root/agent/product_key". It does not follow the setting agent-dir.
std::string productKeyPath();

// Raised when the product key cannot be read. Its text names the file, never its content.
class ProductKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first line of the file, read anew on every call, without its line feed; nothing else is
// removed (blanks and a carriage return stay). A missing, unreadable or empty file, or one that
// is not UTF-8 text, raises
// ProductKeyError.
std::string getProductKey(const std::string& path = productKeyPath());

// The first line of a file's whole text; nothing for an empty text.
std::optional<std::string> firstLine(std::string_view text);

// Whether two product keys are the same text, exactly. The time taken does not depend on where
// they differ: their SHA-256 digests are compared with CRYPTO_memcmp.
bool sameProductKey(std::string_view a, std::string_view b);

}  // namespace agent::auth
