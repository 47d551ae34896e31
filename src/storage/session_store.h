#pragma once
// The player's sign-in across restarts: the account-service token, protected for the current
// user, in `session.dpapi` in the per-application data directory. Nothing is cached: every
// operation goes to the file, and the presence of the file is the signed-in state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/wipe.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// The token text of a sign-in answer, stored as its UTF-8 bytes with nothing added. The
// plain text wipes itself wherever it goes (moves included) and when it is dropped.
struct StoredSession {
  SecretText token;
};

// The most that load_session reads: a protected token is a few hundred bytes; this bound only
// keeps whatever lies at the name from exhausting memory.
inline constexpr std::size_t session_file_size_limit = 1024 * 1024;

// Answered when session.dpapi is a FIFO, a device, a socket or larger than the limit.
inline constexpr std::string_view session_file_unusable =
    "The session file session.dpapi is too large or is not a regular file.";

// The stored token; nothing when no session is stored. A file that cannot be opened
// (damaged, or protected by another user) fails on every call and is left in place. It never
// waits on what lies at the name and holds at most the size limit of it.
Result<std::optional<StoredSession>> load_session(const runtime::ApplicationHandle& app);

// Protects the token and replaces the stored session with it. The plain token bytes are
// overwritten with zeros once protected, whatever the outcome. Siblings left by saves of
// processes that no longer run are removed before the new content is written.
Result<void> save_session(const runtime::ApplicationHandle& app, StoredSession session);

// Removes the stored session; no stored session is no error.
Result<void> delete_session(const runtime::ApplicationHandle& app);

}  // namespace tavrin::storage
