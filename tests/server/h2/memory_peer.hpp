#pragma once
// An HTTP/2 client (nghttp2's client side) whose bytes go straight to a server Connection and
// back, without any I/O: for tests of the sans-I/O connection.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/h2/connection.hpp"

namespace agent::server::h2 {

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
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          if (f->hd.type == NGHTTP2_GOAWAY) {
            static_cast<Peer*>(user)->goAwayLastStream = f->goaway.last_stream_id;
          }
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
  // The last stream id of the GOAWAY received, if one was.
  std::optional<std::int32_t> goAwayLastStream;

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

}  // namespace agent::server::h2
