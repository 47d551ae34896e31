#pragma once
// The player's sign-in across restarts: the account-service token, protected for the current
// user, in `session.dpapi` in the per-application data directory. Nothing is cached: every
// operation goes to the file, and the presence of the file is the signed-in state.
#include <optional>
#include <string>

#include "base/expected.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// The token text of a sign-in answer, stored as its UTF-8 bytes with nothing added.
struct StoredSession {
  std::string token;
};

// The stored token; nothing when no session is stored. A file that cannot be opened
// (damaged, or protected by another user) fails on every call and is left in place.
Result<std::optional<StoredSession>> load_session(const runtime::ApplicationHandle& app);

// Protects the token and replaces the stored session with it. The plain token bytes are
// overwritten with zeros once protected, whatever the outcome.
Result<void> save_session(const runtime::ApplicationHandle& app, StoredSession session);

// Removes the stored session; no stored session is no error.
Result<void> delete_session(const runtime::ApplicationHandle& app);

}  // namespace tavrin::storage
