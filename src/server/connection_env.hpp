#pragma once
// What a connection uses of its server, whatever its protocol; all of it outlives every
// connection (the shared budgets are shared with them instead).
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "server/byte_budgets.hpp"
#include "server/connection_table.hpp"
#include "server/request_path.hpp"

namespace agent::server {

struct ConnectionEnv {
  boost::asio::ssl::context& tls;
  std::chrono::milliseconds idleTimeout;
  const RequestPath& requests;
  ByteBudget& bodies;
  ConnectionTable& table;
  const SharedBudgets& budgets;
  std::function<void(std::string_view)> report;  // a failure worth a log line
};

}  // namespace agent::server
