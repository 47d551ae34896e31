/*
 * Keeps the sign-in token in session.dpapi, sealed with the platform data-protection call.
 * load_session reads the file within a size bound and unprotects it. It copies the plain bytes
 * into a self-wiping StoredSession, wipes the decrypted buffer and checks that the text is UTF-8.
 * save_session seals the token, wipes the plain copy and replaces the file with owner-only access.
 * delete_session unlinks it.
 */
#include "storage/session_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/data_protection.h"
#include "platform/os_error.h"
#include "storage/file_io.h"
#include "storage/utf8_check.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSessionFile = "session.dpapi";

Result<fs::path> session_path(const runtime::ApplicationHandle& app) {
  auto dir = runtime::resolve_app_data_dir(app);
  if (!dir) return fail(std::move(dir).error());
  return *dir / kSessionFile;
}

// A view of the text's bytes as unsigned octets, with no copy; it is valid only while the text it
// views lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::optional<StoredSession>> load_session(const runtime::ApplicationHandle& app) {
  auto path = session_path(app);
  if (!path) return fail(std::move(path).error());
  auto sealed = read_store_file(*path, session_file_size_limit, session_file_unusable);
  if (!sealed) return fail(std::move(sealed).error());
  // No file is the signed-out state: an empty optional, not an error.
  if (!*sealed) return std::optional<StoredSession>();
  auto plain = platform::apply_dpapi(bytes_of(**sealed), platform::DpapiMode::Unprotect);
  if (!plain) return fail(std::move(plain).error());
  StoredSession session{std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())};
  // Once the bytes live in the self-wiping token, the decrypted buffer is zeroed so no plain copy
  // outlives this step.
  wipe_vector(*plain);
  // A token that is not UTF-8 is refused; the session dropped on this return wipes its copy.
  if (auto error = utf8_error(session.token.text())) return fail(std::move(*error));
  return std::optional<StoredSession>(std::move(session));
}

Result<void> save_session(const runtime::ApplicationHandle& app, StoredSession session) {
  // The plain token wipes itself on every way out of this function.
  auto path = session_path(app);
  if (!path) return fail(std::move(path).error());
  if (auto made = create_directory_tree(path->parent_path()); !made) return made;
  auto sealed = platform::apply_dpapi(bytes_of(session.token.text()), platform::DpapiMode::Protect);
  // The wipe comes before the result is checked, so the failure return below cannot skip it.
  session.token.wipe();
  if (!sealed) return fail(std::move(sealed).error());
  // Stale siblings are swept only after sealing succeeded, just before the new content is written.
  remove_stale_siblings(*path);
  std::string_view content(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return replace_file_durably(*path, content, FileAccess::owner_only);
}

Result<void> delete_session(const runtime::ApplicationHandle& app) {
  auto path = session_path(app);
  if (!path) return fail(std::move(path).error());
  // ENOENT counts as success, so deleting an already absent session is no error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(platform::last_os_error_text());
  return {};
}

}  // namespace tavrin::storage
