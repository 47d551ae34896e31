#pragma once
// The pairing job loop: every few seconds it asks the account service for the next
// pairing job of this gaming PC, hands the job's PIN to the streaming host's local web
// API (Sunshine) and reports "paired" or "failed" back.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "account/account_request.h"
#include "gateway/host_key.h"
#include "json/value.h"
#include "records/records.h"
#include "runtime/timing.h"

namespace tavrin::gateway {

inline constexpr const char* kNextJobPath = "/v1/host/next";
inline constexpr const char* kJobResultPath = "/v1/host/result";
inline constexpr int kPinAttempts = 6;

struct PairingJob {
  std::string id;
  std::string pin;
};

// "https://127.0.0.1:<port + 1>": the web API's origin, also sent as the Origin header.
std::string sunshine_web_base(std::uint16_t port);

// The job of a next-job answer: "job" an object whose "id" and "pin" are both strings.
std::optional<PairingJob> read_pairing_job(const json::Value& answer);

// Whether the web API took the PIN: "status" is true or the string "true".
bool pin_accepted(const json::Value& answer);

// Serves pairing jobs until the task is cancelled; never ends on its own.
asio::awaitable<void> run_host_jobs(SharedCredentials credentials, SharedHostKey host_key,
                                    std::uint16_t port, account::ServiceEndpoint service, runtime::Timing timing);

}  // namespace tavrin::gateway
