#include "gateway/host_jobs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "account/https_transfer.h"
#include "json/writer.h"
#include "runtime/timers.h"

// g++ 12 takes the frame of a coroutine inlined here for one allocated elsewhere and warns
// that asio's own frame operator delete does not match; both come from asio's frame
// allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrin::gateway {
namespace {

using namespace std::chrono;

// "Authorization: Basic <base64 of user:password>", built in place so that no other
// copy of the password is left behind.
std::string basic_authorization(const records::SunshineCredentials& credentials) {
  std::string pair;
  pair.reserve(credentials.username.size() + 1 + credentials.password.size());  // no reallocation
  pair += credentials.username;
  pair += ':';
  pair += credentials.password;
  const std::string prefix = "Authorization: Basic ";
  std::string header;
  header.reserve(prefix.size() + 4 * ((pair.size() + 2) / 3) + 1);
  header = prefix;
  header.resize(header.capacity());
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(header.data() + prefix.size()),
                                reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  header.resize(prefix.size() + static_cast<std::size_t>(std::max(n, 0)));
  wipe(pair);
  return header;
}

// Everything a request to the local web API needs; its secrets are wiped when the loop
// ends, however it ends.
struct SunshineClient {
  std::string authorization;  // "Authorization: Basic ..."
  std::string base;
  std::string pin_address;
  milliseconds time_limit;

  ~SunshineClient() { wipe(authorization); }

  account::HttpsRequest request() const {
    account::HttpsRequest request;
    request.url = pin_address;
    request.time_limit = time_limit;
    request.max_redirects = 0;
    // Sunshine serves a self-signed certificate on the loopback interface.
    request.verify_peer = false;
    request.headers.push_back(authorization);
    return request;
  }
};

// The answer's body as one JSON value; nothing when the exchange failed or the body is no JSON.
std::optional<json::Value> answer_value(const account::HttpsOutcome& outcome) {
  if (!outcome) return std::nullopt;
  auto value = json::parse(outcome->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

enum class Attempt { paired, failed, give_up };

// One attempt: the pairing list, then the PIN.
asio::awaitable<Attempt> submit_pin(const SunshineClient& client, const std::string& pin) {
  json::Value body;
  body.set("name", "Tavrin");
  body.set("pin", pin);

  auto listed = co_await account::https_exchange(client.request());
  if (listed && listed->status >= 200 && listed->status <= 299) {
    if (auto list = answer_value(listed)) {
      if (const json::Array* pairings = (*list)["pairings"].as_array()) {
        // Two pairings or more: there is no telling which one the PIN is for.
        if (pairings->size() >= 2) co_return Attempt::give_up;
        if (pairings->size() == 1) body.set("pairing_id", pairings->front()["id"]);
      }
    }
  }

  auto post = client.request();
  post.body = json::write_compact(body);
  post.headers.push_back("Origin: " + client.base);
  post.headers.emplace_back("Content-Type: application/json");
  auto submitted = co_await account::https_exchange(std::move(post));
  // The status line is not looked at: Sunshine says what happened in the body.
  auto answer = answer_value(submitted);
  co_return answer && pin_accepted(*answer) ? Attempt::paired : Attempt::failed;
}

asio::awaitable<const char*> handle_job(const SunshineClient& client, const PairingJob& job,
                                        const runtime::Timing& timing) {
  for (int attempt = 1; attempt <= kPinAttempts; ++attempt) {
    const Attempt outcome = co_await submit_pin(client, job.pin);
    if (outcome == Attempt::paired) co_return "paired";
    if (outcome == Attempt::give_up) co_return "failed";
    co_await runtime::sleep_for(timing.pin_retry_pause);
  }
  co_return "failed";
}

}  // namespace

std::string sunshine_web_base(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(static_cast<std::uint16_t>(port + 1));
}

std::optional<PairingJob> read_pairing_job(const json::Value& answer) {
  const json::Value& job = answer["job"];
  const std::string* id = job["id"].as_string();
  const std::string* pin = job["pin"].as_string();
  if (!job.is_object() || !id || !pin) return std::nullopt;
  return PairingJob{*id, *pin};
}

bool pin_accepted(const json::Value& answer) {
  const json::Value& status = answer["status"];
  if (status.as_bool() == true) return true;
  const std::string* text = status.as_string();
  return text && *text == "true";
}

asio::awaitable<void> run_host_jobs(SharedCredentials credentials, SharedHostKey host_key,
                                    std::uint16_t port, account::ServiceEndpoint service, runtime::Timing timing) {
  SunshineClient client;
  client.authorization = basic_authorization(*credentials);
  client.base = sunshine_web_base(port);
  client.pin_address = client.base + "/api/pin";
  // Rounded up: under a millisecond must not become curl's "no limit".
  client.time_limit = std::max(ceil<milliseconds>(timing.sunshine_request_limit), milliseconds(1));

  json::Value port_body;
  port_body.set("port", port);
  runtime::Interval interval(co_await asio::this_coro::executor, timing.job_poll_interval);
  for (;;) {
    co_await interval.tick();
    std::optional<json::Value> next_body = port_body;
    std::optional<SecretText> token(std::in_place, *host_key);  // a move wipes what it leaves
    auto next = co_await account::call_account_service(service, kNextJobPath, std::move(next_body), std::move(token));
    if (!next) continue;
    const auto job = read_pairing_job(*next);
    if (!job) continue;

    const char* status = co_await handle_job(client, *job, timing);
    std::optional<json::Value> report = json::Value();
    report->set("id", job->id);
    report->set("port", port);
    report->set("status", status);
    token.emplace(*host_key);
    // Reported once; a failed report is not repeated.
    co_await account::call_account_service(service, kJobResultPath, std::move(report), std::move(token));
  }
}

}  // namespace tavrin::gateway
