// The parts an authenticated request cannot avoid, each measured on its own: one ES256K
// verification of a bearer token, one read of the owner-key table in its own transaction on a
// real SQLite file, and one run of the stand-in appmgr's "list -s --json" (the spawn rate of the
// tool GET /v0/apps/installed runs), through the same runner call the handler makes. bench/run.sh
// sets their sum against the request rate.
//
// The first two also come in an "AfterToolRun" form: in a request they follow the previous
// request's tool run (and the thread's sleep until the request came), which has pushed their code
// and data out of the caches, so a tight loop of them alone shows less than a request pays. There
// each measured run follows one run of the stand-in, outside the timing.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "auth/jws.hpp"
#include "db/authorized_key.hpp"
#include "db/authorized_key_migration.hpp"
#include "db/pool.hpp"
#include "domain/compressed_key.hpp"
#include "sys/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace agent;

// A fresh secp256k1 key pair and a token it signed, as an owner's app sends it.
struct SignedToken {
  domain::CompressedKey key{domain::CompressedKey::Bytes{}};
  std::string token;
};

SignedToken makeSignedToken() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> secret{};
  do {
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      throw std::runtime_error("no random bytes");
    }
  } while (secp256k1_ec_seckey_verify(ctx, secret.data()) != 1);
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, secret.data()) != 1) {
    throw std::runtime_error("cannot derive the public key");
  }
  domain::CompressedKey::Bytes compressed{};
  std::size_t len = compressed.size();
  secp256k1_ec_pubkey_serialize(ctx, compressed.data(), &len, &pub, SECP256K1_EC_COMPRESSED);

  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string header = auth::encodeBase64Url(R"({"alg":"ES256K","typ":"JWT"})");
  std::string payload = auth::encodeBase64Url("{\"iat\":" + std::to_string(now - 5) +
                                              ",\"exp\":" + std::to_string(now + 3600) + "}");
  std::string input = header + "." + payload;
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot sign");
  }
  std::array<unsigned char, 64> compact{};
  secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(), &sig);
  secp256k1_context_destroy(ctx);

  std::string signature(reinterpret_cast<const char*>(compact.data()), compact.size());
  return {domain::CompressedKey(compressed), input + "." + auth::encodeBase64Url(signature)};
}

using agent::testing::TempDir;

// The stand-in appmgr with an empty app list, in a folder of its own.
class StandInAppMgr {
 public:
  StandInAppMgr() {
    std::ofstream apps(dir_.path() / "apps.json");
    apps << "{}\n";
    ::setenv("APPMGR_STATE", dir_.path().c_str(), 1);
  }
  // One "list -s --json", as GET /v0/apps/installed runs it; false when it did not answer "{}".
  bool list() {
    std::string out = runner_.runOutput(program_, {"list", "-s", "--json"}, "");
    return out.rfind("{}", 0) == 0;
  }

 private:
  TempDir dir_;
  std::string program_ = std::string(AGENT_STANDIN_DIR) + "/appmgr";
  sys::PosixProcessRunner runner_;
};

// Runs `part` once per iteration; with `afterToolRun`, each time after one run of the stand-in
// tool that is not timed.
template <class Part>
void measurePart(benchmark::State& state, bool afterToolRun, Part part) {
  std::optional<StandInAppMgr> tool;
  if (afterToolRun) {
    tool.emplace();
  }
  for (auto _ : state) {
    if (tool) {
      state.PauseTiming();
      bool listed = tool->list();
      state.ResumeTiming();
      if (!listed) {
        state.SkipWithError("the stand-in appmgr failed");
        break;
      }
    }
    if (!part()) {
      state.SkipWithError("the part failed");
      break;
    }
  }
}

// Parsing and checking the signature: what the bearer check does for every registered key.
void verifyPart(benchmark::State& state, bool afterToolRun) {
  SignedToken signedToken = makeSignedToken();
  measurePart(state, afterToolRun, [&] {
    auto jws = auth::parseEs256kJws(signedToken.token);
    bool ok = jws && auth::verifyEs256k(*jws, signedToken.key);
    benchmark::DoNotOptimize(ok);
    return ok;
  });
}
void BM_Es256kVerify(benchmark::State& state) { verifyPart(state, false); }
void BM_Es256kVerifyAfterToolRun(benchmark::State& state) { verifyPart(state, true); }
BENCHMARK(BM_Es256kVerify);
BENCHMARK(BM_Es256kVerifyAfterToolRun);

// Every row of the key table (one registered owner) in one transaction of the pool, as the
// bearer check fetches it for each request.
void keyReadPart(benchmark::State& state, bool afterToolRun) {
  TempDir dir;
  db::Pool pool((dir.path() / "agent.sqlite3").string(), 1);
  std::ostringstream migrationLog;
  SignedToken owner = makeSignedToken();
  pool.run([&](db::Connection& c) {
    db::modelMigration(c, migrationLog);
    auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    db::insertAuthorizedKey(c, db::AuthorizedKey{now, now, "owner", owner.key, true});
  });
  measurePart(state, afterToolRun, [&] {
    auto keys = pool.run([](db::Connection& c) { return db::selectAuthorizedKeys(c); });
    benchmark::DoNotOptimize(keys);
    return keys.size() == 1;
  });
}
void BM_KeyTableRead(benchmark::State& state) { keyReadPart(state, false); }
void BM_KeyTableReadAfterToolRun(benchmark::State& state) { keyReadPart(state, true); }
BENCHMARK(BM_KeyTableRead);
BENCHMARK(BM_KeyTableReadAfterToolRun);

// One run of the stand-in tool with an empty app list, through the agent's own process runner.
void BM_SpawnAppmgrList(benchmark::State& state) {
  StandInAppMgr tool;
  for (auto _ : state) {
    if (!tool.list()) {
      state.SkipWithError("the stand-in appmgr failed");
      break;
    }
  }
}
BENCHMARK(BM_SpawnAppmgrList)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
