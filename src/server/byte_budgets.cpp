/*
 * Counts held bytes against a shared cap with a compare-and-swap loop, and strips an answer down
 * to a retryable 503.
 */
#include "server/byte_budgets.hpp"

namespace agent::server {

bool ByteBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow in held + bytes: with a cap of 100 and 80 held, 20 fits and 21
    // does not.
    if (bytes > cap_ || held > cap_ - bytes) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool holdAnswerBytes(ByteHold& hold, std::size_t bytes, bool owner) {
  if (!hold.bound()) {
    return true;  // no budget: nothing to count against
  }
  if (owner) {
    hold.growOver(bytes);
    return true;
  }
  return hold.grow(bytes, true);
}

void refuseAnswerBody(http::Response& response) {
  response.status = 503;
  response.body = std::string();
  response.headers.remove("Content-Type");
  response.headers.remove("Content-Length");
  response.headers.set("Retry-After", "1");
}

}  // namespace agent::server
