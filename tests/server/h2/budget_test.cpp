// The header and answer budgets of an HTTP/2 connection, against nghttp2's client side in memory:
// which streams are refused, which answers lose their body, and that every byte goes back.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/h2/connection.hpp"

namespace agent::http::server::h2 {
namespace {

struct Got {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::uint32_t reset = 0;  // RST_STREAM error code, 0: none
  bool closed = false;
};

// An nghttp2 client whose bytes go straight to a Connection and back.
class Peer {
 public:
  explicit Peer(std::uint32_t initialWindow = 65535) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                const uint8_t* v, size_t vl, uint8_t, void* user) {
          Got& g = static_cast<Peer*>(user)->got[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl);
          std::string value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") {
            g.status = std::stoi(value);
          }
          g.headers[name] = value;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* user) {
          static_cast<Peer*>(user)->got[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
          Got& g = static_cast<Peer*>(user)->got[id];
          g.reset = code;
          g.closed = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }
  ~Peer() { nghttp2_session_del(session_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A GET (or, without `end`, a POST whose body never comes) with one field of `pad` bytes.
  std::int32_t open(std::size_t pad, bool end = true) {
    const std::string padding(pad, 'p');
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NO_INDEX};
    };
    const std::string get = end ? "GET" : "POST", https = "https", host = "a.test", path = "/x";
    std::vector<nghttp2_nv> fields = {nv(":method", get), nv(":scheme", https),
                                      nv(":authority", host), nv(":path", path)};
    if (pad > 0) {
      fields.push_back(nv("x-pad", padding));
    }
    const std::int32_t id = end ? nghttp2_submit_request(session_, nullptr, fields.data(),
                                                         fields.size(), nullptr, nullptr)
                                : nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr,
                                                         fields.data(), fields.size(), nullptr);
    return id;
  }
  void cancel(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  void openWindows() {
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, 1 << 20);
  }

  // Moves bytes both ways until neither side has more to say.
  void pump(Connection& c) {
    for (bool moved = true; moved;) {
      moved = false;
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        ASSERT_TRUE(c.receive({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)}));
        moved = true;
      }
      std::string out;
      c.takeOutput(out);
      c.outputWritten();
      if (!out.empty()) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(out.data()),
                                 out.size());
        moved = true;
      }
    }
  }

  std::map<std::int32_t, Got> got;

 private:
  nghttp2_session* session_ = nullptr;
};

// A connection that keeps the requests handed to it for the test to answer.
struct Served {
  explicit Served(ConnectionOptions options)
      : connection(std::move(options),
                   [this](StreamRequest r) { requests.push_back(r.streamId); }) {}
  std::vector<std::int32_t> requests;
  Connection connection;
};

ConnectionOptions withBudgets(std::size_t headers, std::size_t answers, int* full) {
  ConnectionOptions o;
  o.headerBudget = std::make_shared<ByteBudget>(headers);
  o.answerBudget = std::make_shared<ByteBudget>(answers);
  o.onBudgetFull = [full] { ++*full; };
  return o;
}

TEST(H2Budgets, HeadersOverTheBudgetAreRefusedButAConnectionsFirstModestStreamAlwaysRuns) {
  int full = 0;
  ConnectionOptions options = withBudgets(64 * 1024, 1 << 20, &full);
  const auto budget = options.headerBudget;
  auto flood = std::make_unique<Served>(options);
  Peer flooder;
  const std::int32_t first = flooder.open(30000, false);
  const std::int32_t second = flooder.open(30000, false);
  const std::int32_t third = flooder.open(30000, false);
  flooder.pump(flood->connection);
  EXPECT_EQ(flooder.got[first].reset, 0u);
  EXPECT_EQ(flooder.got[second].reset, 0u);
  EXPECT_EQ(flooder.got[third].reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_GT(full, 0);
  EXPECT_LE(budget->held(), 64u * 1024);

  // A fresh connection's request (like the owner's) gets through on the floor, and its bytes go
  // back once it is answered; a second stream of it beyond the floor is refused.
  Served owner(options);
  Peer client;
  const std::int32_t probe = client.open(2000);
  const std::int32_t more = client.open(20000, false);
  client.pump(owner.connection);
  ASSERT_EQ(owner.requests, std::vector<std::int32_t>{probe});
  EXPECT_EQ(client.got[more].reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  const std::size_t flooding = budget->held() - owner.connection.heldHeaderBytes();
  owner.connection.respond(probe, Response{});
  client.pump(owner.connection);
  EXPECT_EQ(client.got[probe].status, 200);
  EXPECT_EQ(owner.connection.heldHeaderBytes(), 0u);
  EXPECT_EQ(budget->held(), flooding);

  // The flood's bytes go back when its streams are reset, and when its connection goes.
  flooder.cancel(first);
  flooder.pump(flood->connection);
  EXPECT_LT(budget->held(), flooding);
  flood.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(H2Budgets, OneConnectionsHeadersAreBoundedButAStreamAloneMayUseTheWholeFieldLimit) {
  ConnectionOptions options;
  options.maxConnectionHeaderBytes = 40000;
  Served served(options);
  Peer client;
  const std::int32_t alone = client.open(60000, false);
  const std::int32_t second = client.open(100, false);
  client.pump(served.connection);
  EXPECT_EQ(client.got[alone].reset, 0u);
  EXPECT_EQ(client.got[second].reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  client.cancel(alone);
  client.pump(served.connection);
  EXPECT_EQ(served.connection.heldHeaderBytes(), 0u);
}

TEST(H2Budgets, AnswersAPeerDoesNotTakeAreBoundedAndTheRestLoseTheirBodyNotTheirFields) {
  int full = 0;
  ConnectionOptions options = withBudgets(1 << 20, 100 * 1024, &full);
  const auto budget = options.answerBudget;
  Served served(options);
  Peer client(0);  // takes no answer body until it opens its windows
  const std::int32_t a = client.open(0);
  const std::int32_t b = client.open(0);
  client.pump(served.connection);
  ASSERT_EQ(served.requests.size(), 2u);
  auto answer = [] {
    Response r;
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Access-Control-Allow-Origin", "*");
    r.body = std::string(60000, 'x');
    return r;
  };
  served.connection.respond(a, answer());
  EXPECT_TRUE(served.connection.handOutMore());
  served.connection.respond(b, answer());
  client.pump(served.connection);
  EXPECT_GT(full, 0);
  EXPECT_EQ(client.got[b].status, 503);
  EXPECT_EQ(client.got[b].headers["access-control-allow-origin"], "*");
  EXPECT_EQ(client.got[b].headers["content-length"], "0");
  EXPECT_TRUE(client.got[b].body.empty());
  EXPECT_LE(budget->held(), 100u * 1024);
  // The first answer waits for the peer, which gets no more work handed out meanwhile.
  EXPECT_EQ(client.got[a].status, 200);
  EXPECT_FALSE(client.got[a].closed);
  EXPECT_FALSE(served.connection.handOutMore());

  client.openWindows();
  client.pump(served.connection);
  EXPECT_EQ(client.got[a].body, std::string(60000, 'x'));
  EXPECT_TRUE(client.got[a].closed);
  EXPECT_EQ(served.connection.heldAnswerBytes(), 0u);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_TRUE(served.connection.handOutMore());
}

}  // namespace
}  // namespace agent::http::server::h2
