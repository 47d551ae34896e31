#pragma once
// What the host page shows of the gaming PC: the DuoStream services, the graphics cards,
// Duo Manager's presence and the gateway's marker. Every probe only reads, and each has
// a fallback value, so a probe never fails. All of them block: run them on the
// blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace tavrin::gateway {

// Lists the DuoStream services ("^Duo" in name or display name, any case) as
// "<name> <status>" entries joined by ", ".
inline constexpr std::string_view kDuoServiceScript =
    "(Get-Service | Where-Object { $_.Name -match '^Duo' -or $_.DisplayName -match '^Duo' } | "
    "ForEach-Object { $_.Name + ' ' + $_.Status }) -join ', '";
inline constexpr std::string_view kPowerShellPath = "System32/WindowsPowerShell/v1.0/powershell.exe";
inline constexpr std::string_view kServiceUnavailable = "Unavailable";
inline constexpr std::string_view kGpuProgram = "nvidia-smi.exe";
// A marker older than this says the gateway has stopped registering.
inline constexpr std::chrono::seconds kGatewayMarkerFreshness{45};

// The environment variables the probes read, taken together so that tests can hand
// in their own without changing the process environment. The folders among them are
// read by the rule of platform/folders.h: an empty or relative value names none.
struct HostEnvironment {
  std::optional<std::string> windir;                           // WINDIR
  std::optional<std::filesystem::path> program_files;          // ProgramFiles
  std::optional<std::filesystem::path> local_app_data;         // LOCALAPPDATA
  std::optional<std::filesystem::path> program_files_x86;      // ProgramFiles(x86)
  std::optional<std::string> search_path;                      // PATH
  // LOCALAPPDATA joined with "TavrinControl".
  std::optional<std::filesystem::path> host_data_folder;

  // The process's own, read now.
  static HostEnvironment of_process();
};

// Runs a program without input and returns its standard output, decoded as UTF-8
// (ill-formed bytes become U+FFFD) and without Unicode white space at either end.
// Nothing when it cannot be started or exits with a code other than 0; its standard
// error is dropped. A bare name is found through `search_path`. No time limit.
std::optional<std::string> run_hidden_command(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& search_path);

// Windows PowerShell under WINDIR, running `script`; nothing without WINDIR, or as
// run_hidden_command.
std::optional<std::string> run_powershell(std::string_view script, const HostEnvironment& environment);

// The first of the Duo Manager candidates that names a regular file (links followed).
std::optional<std::filesystem::path> find_duo_manager(const HostEnvironment& environment);

// True when the gateway's marker was last written less than 45 s before `now`; false
// without a host data folder, without a marker, or for a marker dated after `now`.
bool read_gateway_marker(const std::optional<std::filesystem::path>& host_data_folder,
                         std::chrono::system_clock::time_point now);

// All four probes, one after another.
records::HostStatus probe_host(const HostEnvironment& environment);

}  // namespace tavrin::gateway
