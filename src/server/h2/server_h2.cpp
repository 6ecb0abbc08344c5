#include "server/h2/server_h2.hpp"

#include <string_view>
#include <vector>

namespace agent::http::server::h2 {

bool alpnChoseH2(const SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return protocol != nullptr &&
         std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

void SessionRegistry::add(const std::shared_ptr<SessionControl>& session) {
  {
    std::lock_guard lock(mutex_);
    if (!shutDown_) {
      std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
      sessions_.push_back(session);
      return;
    }
  }
  session->shutdown();
}

void SessionRegistry::reclaim() {
  std::shared_ptr<SessionControl> pick;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now < lastReclaim_ + kReclaimInterval) {
      return;
    }
    lastReclaim_ = now;
    auto oldest = now - kEvictableIdle;
    for (auto& w : sessions_) {
      if (auto s = w.lock()) {
        if (auto since = s->idleStrangerSince(); since && *since <= oldest) {
          oldest = *since;
          pick = std::move(s);
        }
      }
    }
  }
  if (pick) {
    pick->abort();
  }
}

void SessionRegistry::shutdownAll() {
  std::vector<std::shared_ptr<SessionControl>> live;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    for (auto& w : sessions_) {
      if (auto s = w.lock()) {
        live.push_back(std::move(s));
      }
    }
    sessions_.clear();
  }
  for (auto& s : live) {
    s->shutdown();
  }
}

}  // namespace agent::http::server::h2
