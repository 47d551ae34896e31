#pragma once
// The owner's sign-in code: a fresh six-digit code from the account service with which
// the gaming PC's owner signs in on another device. The gaming PC asks for it with its
// host key.
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/expected.h"
#include "runtime/application_handle.h"

namespace tavrin::gateway {

// The owner account whose codes the host page shows.
inline constexpr std::string_view kOwnerUserName = "rvifhobfx1";
inline constexpr std::string_view kSignInCodePath = "/v1/host/sign-in-code";

inline constexpr std::string_view kNoUserStorageMessage = "Windows user storage is unavailable.";
inline constexpr std::string_view kNoOwnerAccountMessage = "An owner account hasn\u2019t been configured on this PC.";
inline constexpr std::string_view kNoSignInCodeMessage = "Tavrin did not return a sign-in code.";

// Reads and opens the host key afresh, asks the service for a code and returns it. The
// plain key is overwritten with zeros once the request has ended, whatever its outcome.
asio::awaitable<Result<std::string>> host_sign_in_code(runtime::ApplicationHandle app);

// The answer's "code" when it is a string of exactly six ASCII digits.
bool is_sign_in_code(std::string_view code);

}  // namespace tavrin::gateway
