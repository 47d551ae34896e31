#pragma once
// The handle of the running desktop application that every command body receives.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "runtime/state.h"
#include "runtime/timing.h"

namespace tavrin::runtime {

inline constexpr std::string_view kHostIdentifier = "app.tavrin.host";
inline constexpr std::string_view kWrongRoleMessage = "This action is unavailable in this application.";
inline constexpr std::string_view kUnknownPathMessage = "unknown path";

// The account service in place of the compiled-in one: its https origin and the one
// authority trusted for it.
struct AccountServiceOverride {
  std::string origin;
  std::filesystem::path authority_file;
};

// The streaming engine's archive in place of the compiled-in one: its https address,
// the SHA-256 digest it must match (lower-case hex) and the one authority trusted for it.
struct EngineArchiveOverride {
  std::string url;
  std::string digest;
  std::filesystem::path authority_file;
};

struct ApplicationSettings {
  // The application identifier compiled into the build.
  std::string identifier;
  // The durations of every timer (the product's by default).
  Timing timing;
  // The per-application data directory itself, in place of the rule of
  // resolve_app_data_dir. The product sets none; tests point it at a folder of theirs.
  std::optional<std::filesystem::path> data_dir_override;
  // The account service to use. The product sets none (the compiled-in service, trusted
  // through the system's authorities); tests point it at their stand-in.
  std::optional<AccountServiceOverride> account_service_override;
  // The engine archive to install. The product sets none (the compiled-in archive);
  // tests point it at their stand-in server.
  std::optional<EngineArchiveOverride> engine_archive_override;
};

// Copyable and cheap to copy; safe to hand to a job on the blocking pool.
class ApplicationHandle {
 public:
  ApplicationHandle(ApplicationSettings settings, std::shared_ptr<Runtime> state)
      : settings_(std::make_shared<const ApplicationSettings>(std::move(settings))), state_(std::move(state)) {}

  const std::string& identifier() const { return settings_->identifier; }
  const Timing& timing() const { return settings_->timing; }
  const std::optional<std::filesystem::path>& data_dir_override() const { return settings_->data_dir_override; }
  const std::optional<AccountServiceOverride>& account_service_override() const {
    return settings_->account_service_override;
  }
  const std::optional<EngineArchiveOverride>& engine_archive_override() const {
    return settings_->engine_archive_override;
  }
  // The managed state.
  Runtime& state() const { return *state_; }

 private:
  std::shared_ptr<const ApplicationSettings> settings_;
  std::shared_ptr<Runtime> state_;
};

// The host build is the one whose identifier is exactly "app.tavrin.host".
bool is_host_identifier(std::string_view identifier);
bool is_host_build(const ApplicationHandle& app);

// The role test that command bodies make first: kWrongRoleMessage in the other build.
Result<void> require_player_build(const ApplicationHandle& app);
Result<void> require_host_build(const ApplicationHandle& app);

// The per-application data directory: the user's local application-data folder joined
// with the identifier. Computes the path only; kUnknownPathMessage when the folder
// cannot be had.
Result<std::filesystem::path> resolve_app_data_dir(const ApplicationHandle& app);

}  // namespace tavrin::runtime
