/*
 * Pieces of the gateway's registration with the account service: a loopback TCP probe of the
 * streaming host's port, the JSON request body, and a strict reading of the answer's server time.
 */
#include "gateway/registration.h"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "records/endpoint_addr_json.h"

namespace tavrin::gateway {

asio::awaitable<bool> probe_loopback(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  // redirect_error turns a refused connect into a value instead of an exception. connected is
  // taken before close, which overwrites error.
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                asio::redirect_error(asio::use_awaitable, error));
  const bool connected = !error;
  socket.close(error);
  co_return connected;
}

json::Value registration_body(const quic::EndpointAddr& endpoint, std::uint16_t port) {
  json::Value body;
  body.set("endpoint", records::endpoint_addr_value(endpoint));
  body.set("port", port);
  return body;
}

std::optional<std::uint64_t> read_server_time(const json::Value& answer) {
  const json::Value* time = answer.find("serverTime");
  // Only the unsigned-integer kind: a negative number, a fraction or an exponent, a
  // string or null do not count.
  if (!time || time->kind() != json::Value::Kind::unsigned_integer) return std::nullopt;
  return time->as_u64();
}

}  // namespace tavrin::gateway
