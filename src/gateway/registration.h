#pragma once
// One registration of the gateway with the account service: the loopback probe of the
// streaming host's port, the request body and the reading of the answer's clock.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "json/value.h"
#include "quic/endpoint_addr.h"

namespace tavrin::gateway {

inline constexpr const char* kRegistrationPath = "/v1/host/gateway";

// Whether a TCP connection to 127.0.0.1:`port` can be opened now. The connection is closed
// at once without a byte sent. No time limit of its own: a refused loopback connect ends
// at once.
asio::awaitable<bool> probe_loopback(std::uint16_t port);

// {"endpoint": <the endpoint's address>, "port": <port>}.
json::Value registration_body(const quic::EndpointAddr& endpoint, std::uint16_t port);

// The answer's "serverTime" when it is an integer from 0 to 2^64 - 1 written without
// fraction or exponent; nothing otherwise (the registration then counts as failed).
std::optional<std::uint64_t> read_server_time(const json::Value& answer);

}  // namespace tavrin::gateway
