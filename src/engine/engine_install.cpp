/*
 * Installs the streaming engine and builds the command that starts it. install_engine takes the
 * engine_setup lock, resolves the engine directory and returns early when check_engine_ready finds
 * it complete; otherwise it downloads the archive and hands it, with its digest, to
 * extract_engine_archive in a blocking job. engine_executable requires the same ready check before
 * naming Moonlight.exe in that directory. engine_start_failure swaps the exec-format error for a
 * message naming the pinned archive's system.
 */
#include "engine/engine_install.h"

#include <cerrno>

#include "engine/engine_archive.h"
#include "engine/engine_extraction.h"
#include "engine/engine_ready.h"
#include "engine/pinned_engine.h"
#include "platform/os_error.h"
#include "runtime/blocking_job.h"

namespace tavrin::engine {

asio::awaitable<Result<void>> install_engine(runtime::ApplicationHandle app) {
  if (auto role = runtime::require_player_build(app); !role) co_return role;
  auto setup = co_await app.state().engine_setup.lock();
  auto engine_dir = resolve_engine_dir(app);
  if (!engine_dir) co_return fail(std::move(engine_dir).error());
  // Checked only after the lock is held, so a caller that waited behind another installation finds
  // it complete and downloads nothing.
  if (check_engine_ready(*engine_dir)) co_return Result<void>();

  EngineArchiveSource source = application_archive(app);
  // Copied before `source` is moved into the download, because the extraction writes it as the
  // marker's content.
  std::string digest = source.digest;
  auto archive = co_await download_engine_archive(std::move(source), app.timing().engine_download_limit);
  if (!archive) co_return fail(std::move(archive).error());

  // The lambda owns the directory, the bytes and the digest, so they stay valid while the
  // extraction runs off the coroutine.
  auto job = runtime::run_blocking_job(
      [dir = std::move(*engine_dir), bytes = std::move(*archive), digest = std::move(digest)]() mutable {
        return extract_engine_archive(std::move(dir), std::move(bytes), std::move(digest));
      });
  auto extracted = co_await job.wait();
  // The lock is released only here, once the extraction has ended.
  if (!extracted) co_return fail(std::move(extracted).error());
  co_return std::move(*extracted);
}

asio::awaitable<Result<void>> setup_engine(runtime::ApplicationHandle app) {
  co_return co_await install_engine(std::move(app));
}

Result<platform::ProcessCommand> engine_executable(const runtime::ApplicationHandle& app) {
  auto engine_dir = resolve_engine_dir(app);
  if (!engine_dir) return fail(std::move(engine_dir).error());
  if (!check_engine_ready(*engine_dir)) return fail(std::string(kInstallEngineFirstMessage));
  platform::ProcessCommand command;
  command.program = *engine_dir / "Moonlight.exe";
  command.working_dir = std::move(*engine_dir);
  return command;
}

std::string engine_for_another_system_message() {
  const PinnedEngine pinned = pinned_engine();
  return "The streaming engine cannot run on this PC: this build installs " + pinned.archive_name +
         ", which is built for " + pinned.system + ". See \u201cThe streaming engine\u201d in Tavrin\u2019s README.";
}

std::string engine_start_failure(std::string system_text) {
  // Only an exact match with the platform's ENOEXEC text is replaced; any other text passes
  // through unchanged.
  if (system_text == platform::os_error_text(ENOEXEC)) return engine_for_another_system_message();
  return system_text;
}

}  // namespace tavrin::engine
