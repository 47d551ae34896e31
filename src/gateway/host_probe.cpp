/*
 * Gathers the host page's status by running hidden programs and reading a file's time. of_process
 * takes the environment once, and probe_host hands that snapshot to each probe in turn. Commands
 * go through run_hidden_command, which resolves bare names on the search path and gives trimmed,
 * lossily decoded output, or nothing on any failure. The gateway's liveness comes only from the
 * marker's last write time, not from what it holds.
 */
#include "gateway/host_probe.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "account/unicode_trim.h"
#include "gateway/host_data_folder.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;

// Well-formed UTF-8 passes unchanged; each maximal ill-formed part becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c;
    // U8_NEXT moves `at` past one code point or one maximal ill-formed sequence and sets c
    // negative for the latter; "A\xC3" gives "A" then a single U+FFFD.
    U8_NEXT(data, at, length, c);
    if (c < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      // The input's own bytes are copied rather than c re-encoded, so well-formed text comes out
      // byte for byte the same.
      text.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  return text;
}

}  // namespace

HostEnvironment HostEnvironment::of_process() {
  HostEnvironment environment;
  // Folders as every folder of the environment is read: an empty or relative value is none.
  if (auto windir = platform::folder_variable("WINDIR")) environment.windir = windir->string();
  environment.program_files = platform::folder_variable("ProgramFiles");
  environment.local_app_data = platform::local_app_data_variable();
  environment.program_files_x86 = platform::folder_variable("ProgramFiles(x86)");
  environment.search_path = platform::environment_variable("PATH");
  environment.host_data_folder = gateway::host_data_folder();
  return environment;
}

std::optional<std::string> run_hidden_command(const fs::path& program, const std::vector<std::string>& args,
                                              const std::optional<std::string>& search_path) {
  platform::ProcessCommand command;
  // A path holding '/' is used as given; only a bare name such as nvidia-smi.exe is searched for.
  if (program.native().find('/') == std::string::npos) {
    auto found = platform::find_executable(program.native(), search_path);
    if (!found) return std::nullopt;
    command.program = std::move(*found);
  } else {
    command.program = program;
  }
  command.args = args;
  command.no_window = true;
  auto output = platform::run_process_to_end(std::move(command));
  // A nonzero exit counts as no answer, so partial output is never shown.
  if (!output || output->exit_code != 0) return std::nullopt;
  return account::trim_unicode_white_space(decode_lossy(output->standard_output));
}

std::optional<std::string> run_powershell(std::string_view script, const HostEnvironment& environment) {
  // PowerShell is run only from its fixed place under WINDIR, never looked up on PATH.
  if (!environment.windir) return std::nullopt;
  const std::vector<std::string> args{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  return run_hidden_command(fs::path(*environment.windir) / kPowerShellPath, args, environment.search_path);
}

std::optional<fs::path> find_duo_manager(const HostEnvironment& environment) {
  static constexpr std::array<const char*, 4> kPlaces{
      "Duo/DuoManager.exe", "Duo/Duo Manager.exe", "DuoStream/DuoManager.exe", "DuoStream/Duo Manager.exe"};
  const std::array<const std::optional<fs::path>*, 3> bases{
      &environment.program_files, &environment.local_app_data, &environment.program_files_x86};
  // File names form the outer loop, so Duo/DuoManager.exe under LOCALAPPDATA wins over Duo/Duo
  // Manager.exe under ProgramFiles.
  for (const char* place : kPlaces) {
    for (const auto* base : bases) {
      if (!*base) continue;
      fs::path candidate = **base / place;
      // With an error_code, a missing or inaccessible candidate is skipped instead of throwing.
      std::error_code error;
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

bool read_gateway_marker(const std::optional<fs::path>& host_data_folder, std::chrono::system_clock::time_point now) {
  if (!host_data_folder) return false;
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(*host_data_folder / kGatewayMarkerFileName, error);
  if (error) return false;
  // The write time is converted to system_clock before subtracting; a marker written 10 s ago
  // gives 10 s, under the 45 s limit.
  const auto elapsed = now - std::chrono::file_clock::to_sys(written);
  if (elapsed < elapsed.zero()) return false;
  return elapsed < kGatewayMarkerFreshness;
}

records::HostStatus probe_host(const HostEnvironment& environment) {
  records::HostStatus status;
  auto services = run_powershell(kDuoServiceScript, environment);
  // An empty listing, with no service matched, is shown the same as a failed PowerShell run.
  status.duoService = services && !services->empty() ? std::move(*services) : std::string(kServiceUnavailable);
  // One "name, utilization, memory used, memory total, temperature" line per card.
  const std::vector<std::string> gpu_query{"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
                                           "--format=csv,noheader"};
  // The command's nothing is passed straight through, with no fallback text.
  status.gpu = run_hidden_command(fs::path(kGpuProgram), gpu_query, environment.search_path);
  status.duoManager = find_duo_manager(environment).has_value();
  status.gatewayOnline = read_gateway_marker(environment.host_data_folder, std::chrono::system_clock::now());
  return status;
}

}  // namespace tavrin::gateway
