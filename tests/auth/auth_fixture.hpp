#pragma once
// A real SQLite file in a temporary folder with the owner-key table, an application context on it,
// and the framework's handler runner, for the tests of the check, the guards and registration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/guards.hpp"
#include "context/agent_ctx.hpp"
#include "db/authorized_key.hpp"
#include "db/authorized_key_migration.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "web/cookie_session.hpp"
#include "web/dispatch.hpp"

namespace agent::auth::test {

using agent::testing::RecordingLogger;
using agent::testing::TempDir;

inline db::Timestamp at(std::int64_t seconds) {
  return db::Timestamp{std::chrono::seconds{seconds}};
}

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeContext(false); }

  void makeContext(bool disableAuth, int poolSize = 2) {
    ctx_.reset();
    pool_ = std::make_shared<db::Pool>((dir_.path() / "agent.sqlite3").string(), poolSize);
    pool_->run([](db::Connection& c) {
      std::ostringstream ignored;
      db::modelMigration(c, ignored);
    });
    config::AppSettings settings;
    settings.settingsDisableAuth = disableAuth;
    logger_ = std::make_shared<RecordingLogger>();
    ctx_ = std::make_unique<context::AgentCtx>(settings, pool_, logger_);
  }

  db::AuthorizedKeyId insertKey(const domain::CompressedKey& key, bool root,
                                std::string name = "k") {
    return pool_->run([&](db::Connection& c) {
      return db::insertAuthorizedKey(c, db::AuthorizedKey{at(1), at(1), name, key, root});
    });
  }

  std::vector<db::AuthorizedKeyEntity> rows() {
    return pool_->run([](db::Connection& c) { return db::selectAuthorizedKeys(c); });
  }

  // Runs `handler` the way the dispatch does, behind `guard` (the agent's key guards): early
  // answers, 400s and exceptions become responses.
  http::Response run(http::Request& request, const web::Handler& handler,
                     web::Guard guard = web::Guard::None) {
    web::RunnerEnv env{*ctx_, *logger_, sessions_, [] { return std::time(nullptr); }, applyGuard};
    return web::runHandler(
        env, request, guard,
        [&handler](const web::HandlerContext& c, const std::string&) { return handler(c); });
  }

  TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<RecordingLogger> logger_;
  std::unique_ptr<context::AgentCtx> ctx_;
  web::SessionBackend sessions_{std::string(web::kSessionKeySize, 'k')};
};

}  // namespace agent::auth::test
