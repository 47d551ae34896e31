#pragma once
// The one way to talk to the account service: one HTTPS request with an optional JSON
// body and an optional bearer token, whose answer is read as one JSON value. Every
// failure becomes an AccountError whose message can be shown to the user unchanged.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/wipe.h"
#include "json/value.h"
#include "runtime/application_handle.h"
#include "runtime/timing.h"

namespace tavrin::account {

// Anything that kept a complete JSON answer from arriving (U+2019 in "couldn’t").
inline constexpr std::string_view kUnreachableMessage = "Tavrin couldn\u2019t reach the account service.";
// A refusal that carries no "error" text of its own.
inline constexpr std::string_view kRejectedMessage = "The account service rejected the request.";

// The largest answer body read: far beyond any answer of the service, small enough that a
// misbehaving service cannot exhaust memory. A longer body counts as no usable answer.
inline constexpr std::size_t kAnswerSizeLimit = 16 * 1024 * 1024;

struct AccountError {
  std::string message;
  // The HTTP status of an answer that arrived; none when no usable answer arrived.
  std::optional<std::uint16_t> status;
  // Why no usable answer arrived (the transfer's own description, or what was wrong with
  // the answer), for a log line; empty when the service refused. Never the request's body
  // or credential. Not part of what a failure means to its caller, so not compared.
  std::string reason;
  bool operator==(const AccountError& other) const { return message == other.message && status == other.status; }
};

// Where the account service is and how far it is trusted.
struct ServiceEndpoint {
  // An https origin: scheme and host, no path and no trailing slash.
  std::string origin;
  // Trust only this authority; none: the system's authorities.
  std::optional<std::filesystem::path> authority_file;
  // One limit per request, from connecting until the whole answer has been read.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(9);
};

// The service compiled into the build, trusted through the system's authorities.
ServiceEndpoint compiled_in_service(const runtime::Timing& timing);
// The service of the running application: its override, else the compiled-in one.
ServiceEndpoint application_service(const runtime::ApplicationHandle& app);

// Sends one request to `service.origin` followed by `path` (which begins with "/"):
// a GET without `body`, else a POST of the body as compact JSON. With `token` it carries
// "Authorization: Bearer <token>". A status from 200 to 299 gives the answer's value;
// any other status an AccountError with that status and the answer's "error" string (or
// kRejectedMessage); no usable answer (a body over kAnswerSizeLimit included) gives
// kUnreachableMessage without a status.
// Nothing is retried. Cancelling the awaiting task abandons the request. The request's copies
// of the token (and of the header line that carries it) are overwritten when it ends; the
// token's type wipes what its moves leave behind (a caller's temporary included).
asio::awaitable<Expected<json::Value, AccountError>> account_request(ServiceEndpoint service, std::string path,
                                                                     std::optional<json::Value> body,
                                                                     std::optional<SecretText> token);

// The same with the message alone.
asio::awaitable<Result<json::Value>> call_account_service(ServiceEndpoint service, std::string path,
                                                          std::optional<json::Value> body,
                                                          std::optional<SecretText> token);

}  // namespace tavrin::account
