#pragma once
// A request sink for the transport's tests: answers every request with what `answer` returns
// (by default 200 and "ok"), runs it on the lane `kind` says, and records the transport's failure
// lines. Thread-safe.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lanes/request_sink.hpp"

namespace agent::testing {

class FakeSink final : public lanes::RequestSink {
 public:
  std::function<http::Response(const http::Request&)> answer = [](const http::Request&) {
    http::Response r;
    r.headers.set("Content-Type", http::kTextContentType);
    r.body = "ok";
    return r;
  };
  lanes::WorkKind kind = lanes::WorkKind::Inline;

  lanes::WorkPlan plan(http::Request&) const override { return {kind, false}; }
  void authenticate(http::Request&) const override {}
  bool fromOwner(const http::Request&) const override { return false; }
  http::Response handle(http::Request request) const override { return answer(request); }
  http::Response refuse(const http::Request&) const override { return lanes::serviceUnavailable(); }
  void reportFailure(std::string_view what) const override {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(what);
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> failures_;
};

}  // namespace agent::testing
