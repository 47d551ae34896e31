#include "account/account_request.h"

#include <algorithm>
#include <utility>

#include "account/https_transfer.h"
#include "json/writer.h"

namespace tavrin::account {
namespace {

Unexpected<AccountError> unreachable(std::string reason) {
  return Unexpected(AccountError{std::string(kUnreachableMessage), std::nullopt, std::move(reason)});
}

// A header value must not carry control characters (tab aside): a token that does is
// refused here rather than sent, since it could end the header early and add others.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace

ServiceEndpoint compiled_in_service(const runtime::Timing& timing) {
  return ServiceEndpoint{TAVRIN_ACCOUNT_SERVICE, std::nullopt, timing.account_request_limit};
}

ServiceEndpoint application_service(const runtime::ApplicationHandle& app) {
  ServiceEndpoint service = compiled_in_service(app.timing());
  if (const auto& replacement = app.account_service_override()) {
    service.origin = replacement->origin;
    service.authority_file = replacement->authority_file;
  }
  return service;
}

asio::awaitable<Expected<json::Value, AccountError>> account_request(ServiceEndpoint service, std::string path,
                                                                     std::optional<json::Value> body,
                                                                     std::optional<SecretText> token) {
  // The body and the token (and the header line that carries it) are this request's own
  // copies: their types overwrite them however the request ends.
  HttpsRequest request;
  request.url = service.origin + path;
  // Rounded up: a limit under a millisecond must not become curl's "no limit".
  request.time_limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(service.time_limit),
                                std::chrono::milliseconds(1));
  request.authority_file = std::move(service.authority_file);
  request.max_body_bytes = kAnswerSizeLimit;
  if (body) {
    // The body may carry a secret (a sign-in's access key): it is written into a buffer that
    // never grows, and its value is wiped once written.
    request.body = json::write_secret_compact(*body);
    body->wipe();
    request.headers.emplace_back("Content-Type: application/json");
  }
  if (token) {
    if (!valid_header_value(token->text())) co_return unreachable("the credential holds a control character");
    // Built in one buffer of its final size, which the header list then takes over: no
    // other string holds the token.
    constexpr std::string_view kBearer = "Authorization: Bearer ";
    std::string line;
    line.reserve(kBearer.size() + token->size());
    line.append(kBearer).append(token->text());
    token->wipe();
    request.headers.emplace_back(std::move(line));
  }

  HttpsOutcome outcome = co_await https_exchange(std::move(request));
  if (!outcome) co_return unreachable(std::move(outcome.error().text));

  // The answer is one JSON value whatever its status. (The answer's text wipes itself; the
  // value of a success is the caller's to wipe.)
  auto value = json::parse(outcome->body);
  if (!value) co_return unreachable("the answer (status " + std::to_string(outcome->status) + ") is not one JSON value");
  if (outcome->status >= 200 && outcome->status <= 299) co_return std::move(*value);

  AccountError refusal{std::string(kRejectedMessage), static_cast<std::uint16_t>(outcome->status)};
  if (const json::Value* error = value->find("error")) {
    if (const std::string* text = error->as_string()) refusal.message = *text;
  }
  value->wipe();
  co_return Unexpected(std::move(refusal));
}

asio::awaitable<Result<json::Value>> call_account_service(ServiceEndpoint service, std::string path,
                                                          std::optional<json::Value> body,
                                                          std::optional<SecretText> token) {
  // Moved on: the token's type wipes what the move leaves here.
  auto answer = co_await account_request(std::move(service), std::move(path), std::move(body), std::move(token));
  if (!answer) co_return fail(std::move(answer.error().message));
  co_return std::move(*answer);
}

}  // namespace tavrin::account
