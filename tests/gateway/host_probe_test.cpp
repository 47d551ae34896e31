// The host page's probes, against stand-in programs in a test folder.
#include "gateway/host_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "fixtures/stand_in_program.h"
#include "fixtures/temp_dir.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::write_stand_in;

// Every variable set, each to a folder of its own inside `root`.
HostEnvironment environment_in(const fs::path& root) {
  HostEnvironment environment;
  environment.windir = (root / "Windows").string();
  environment.program_files = root / "Program Files";
  environment.local_app_data = root / "Local";
  environment.program_files_x86 = root / "Program Files (x86)";
  environment.search_path = (root / "bin").string();
  environment.host_data_folder = root / "Local" / "TavrinControl";
  return environment;
}

// `probe_host` looks for PowerShell under `windir` joined with `kPowerShellPath`. A case that
// resets `windir` therefore has no PowerShell, even when this file exists.
fs::path powershell_of(const fs::path& root) { return root / "Windows" / kPowerShellPath; }

// Binary mode keeps the newline bytes exact, so the argument files compare byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process environment's variables that a case sets, put back as they were.
class SetVariables {
 public:
  // Each saved name is put back: `setenv` with the old value, or `unsetenv` where it was unset.
  // Later tests then see the process environment as it was.
  ~SetVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const char* name, const std::string& value) {
    // Only a name's first `set` records its original value. The loop below sets each name three
    // times, and a later `set` must not save the test's own value as the one to restore.
    if (!saved_.contains(name)) {
      const char* was = std::getenv(name);
      saved_[name] = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }

 private:
  // `nullopt` marks a variable that was unset, which is restored differently from one set to the
  // empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The folders of the process environment are read as every folder of it: an empty or
// relative value is none (a relative WINDIR would run a PowerShell below wherever the
// program was started), and LOCALAPPDATA then falls back to the data home.
TEST(HostProbe, TheEnvironmentsFoldersCountOnlyAsAbsolutePaths) {
  SetVariables variables;
  // This is the value `LOCALAPPDATA` must fall back to whenever the value under test is not
  // absolute.
  variables.set("XDG_DATA_HOME", "/xdg/data");
  for (const std::string value : {"", "rel/dir", "/abs/dir"}) {
    for (const char* name : {"WINDIR", "ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      variables.set(name, value);
    }
    const HostEnvironment environment = HostEnvironment::of_process();
    // Absolute means a leading '/': of the three values, only "/abs/dir" counts.
    const bool absolute = value.starts_with('/');
    const std::optional<fs::path> folder = absolute ? std::optional<fs::path>(value) : std::nullopt;
    EXPECT_EQ(environment.windir, absolute ? std::optional(value) : std::nullopt) << "'" << value << "'";
    EXPECT_EQ(environment.program_files, folder) << "'" << value << "'";
    EXPECT_EQ(environment.program_files_x86, folder) << "'" << value << "'";
    // For "rel/dir": `windir` and both program-files folders are `nullopt`, `local_app_data` is
    // /xdg/data, and the data folder is /xdg/data/TavrinControl.
    const fs::path local = absolute ? fs::path(value) : fs::path("/xdg/data");
    EXPECT_EQ(environment.local_app_data, local) << "'" << value << "'";
    EXPECT_EQ(environment.host_data_folder, local / "TavrinControl") << "'" << value << "'";
  }
}

TEST(HostProbe, TheServiceQueryIsTheFixedScript) {
  // The length pins the script along with the equality below: 145 characters.
  EXPECT_EQ(kDuoServiceScript.size(), 145u);
  EXPECT_EQ(kDuoServiceScript,
            "(Get-Service | Where-Object { $_.Name -match '^Duo' -or $_.DisplayName -match '^Duo' } | "
            "ForEach-Object { $_.Name + ' ' + $_.Status }) -join ', '");
}

TEST(HostProbe, ServicesAndCardsFromTheOutsidePrograms) {
  struct Case {
    const char* what;
    bool windir = true;
    std::optional<std::string> powershell;  // the stand-in's body; none: no program
    std::optional<std::string> gpu;         // the same for the GPU query
    // The file name written in bin; the ".exe" case shows that either name on `search_path` is
    // run.
    const char* gpu_name = "nvidia-smi";
    // "Unavailable" when there is no PowerShell (or no `windir`), when it exits non-zero, or when
    // it prints only white space.
    std::string service;
    // `nullopt` when the program is missing, may not run or exits non-zero; an empty string when
    // it ran and printed nothing.
    std::optional<std::string> gpu_line;
    // Passed to `write_stand_in` as its third argument; with false, the probe gets no GPU line.
    bool gpu_may_run = true;
  };
  // In the first case, the service text loses its leading spaces and its trailing " \r\n\r\n", and
  // printf's "%%" becomes one "%" in the expected GPU lines.
  const Case cases[] = {
      {"service lines with spaces and line ends, two cards", true,
       R"(printf '  DuoService Running, DuoManagerService Stopped \r\n\r\n')",
       R"(printf 'NVIDIA GeForce RTX 4070, 3 %%, 812 MiB, 12282 MiB, 41\nNVIDIA T400, 0 %%, 5 MiB, 2048 MiB, 35\n')",
       "nvidia-smi", "DuoService Running, DuoManagerService Stopped",
       "NVIDIA GeForce RTX 4070, 3 %, 812 MiB, 12282 MiB, 41\nNVIDIA T400, 0 %, 5 MiB, 2048 MiB, 35"},
      {"a line end alone; the Windows program name", true, R"(printf '\r\n')", "echo ' RTX A2000 '",
       "nvidia-smi.exe", "Unavailable", "RTX A2000"},
      {"exit code 1 whatever was printed", true, "echo DuoService Running; exit 1", "echo 'RTX 3060'; exit 1",
       "nvidia-smi", "Unavailable", std::nullopt},
      {"no WINDIR, no GPU program", false, "echo DuoService Running", std::nullopt, "nvidia-smi", "Unavailable",
       std::nullopt},
      {"no PowerShell; an empty GPU answer stays empty", true, std::nullopt, "true", "nvidia-smi", "Unavailable",
       ""},
      {"GPU program that may not be run", true, "echo Duo Running", "echo RTX", "nvidia-smi", "Duo Running",
       std::nullopt, false},
      {"no input, error output dropped, bad bytes replaced, Unicode white space trimmed", true,
       R"(cat; echo 'noise' >&2; printf '\342\200\203Duo\377 Running\302\240\n')",
       R"(cat; echo 'noise' >&2; printf '\343\200\200RTX\355\240\200\n')", "nvidia-smi",
       "Duo\xEF\xBF\xBD Running", "RTX\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin::testing::TempDir root;
    HostEnvironment environment = environment_in(root.path());
    if (!c.windir) environment.windir.reset();
    if (c.powershell) write_stand_in(powershell_of(root.path()), *c.powershell);
    // bin is the whole `search_path`, so this is the only GPU program the probe can find.
    if (c.gpu) write_stand_in(root.path() / "bin" / c.gpu_name, *c.gpu, c.gpu_may_run);

    const records::HostStatus status = probe_host(environment);
    // The first field is false because no manager candidate exists, and the third because no
    // gateway marker was written; only the service text and the GPU line vary.
    EXPECT_EQ(status, (records::HostStatus{false, c.service, false, c.gpu_line}));
  }
}

TEST(HostProbe, TheOutsideProgramsGetTheirArguments) {
  tavrin::testing::TempDir root;
  const HostEnvironment environment = environment_in(root.path());
  const fs::path ps_args = root.path() / "ps-args";
  const fs::path gpu_args = root.path() / "gpu-args";
  write_stand_in(powershell_of(root.path()), "printf '%s\\n' \"$@\" > '" + ps_args.string() + "'; echo Duo Running");
  write_stand_in(root.path() / "bin" / "nvidia-smi.exe",
                 "printf '%s\\n' \"$@\" > '" + gpu_args.string() + "'; echo RTX");

  EXPECT_EQ(probe_host(environment), (records::HostStatus{false, "Duo Running", false, "RTX"}));
  // The script, with its spaces and quotes, arrives as one argument after the four flags.
  EXPECT_EQ(read_file(ps_args), "-NoLogo\n-NoProfile\n-NonInteractive\n-Command\n" + std::string(kDuoServiceScript) + "\n");
  EXPECT_EQ(read_file(gpu_args),
            "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu\n--format=csv,noheader\n");
}

// The candidates in the order they are tried: each place under the three bases.
std::vector<fs::path> candidates(const HostEnvironment& environment) {
  // Index = place × 3 + base, for 12 entries. For example, all[3] is "Duo/Duo Manager.exe" under
  // Program Files and all[5] is the same place under Program Files (x86). Every base must be set,
  // since each one is dereferenced.
  std::vector<fs::path> all;
  for (const char* place : {"Duo/DuoManager.exe", "Duo/Duo Manager.exe", "DuoStream/DuoManager.exe",
                            "DuoStream/Duo Manager.exe"}) {
    all.push_back(*environment.program_files / place);
    all.push_back(*environment.local_app_data / place);
    all.push_back(*environment.program_files_x86 / place);
  }
  return all;
}

TEST(HostProbe, DuoManagerIsTheFirstCandidateThatIsAFile) {
  // Each candidate alone is found, and it wins over every later one.
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i + 1);
    // Two separate roots: one holding only candidate i, the other holding i and every later
    // candidate.
    tavrin::testing::TempDir alone, with_later;
    const auto lone = candidates(environment_in(alone.path()));
    write_stand_in(lone[i], "exit 0");
    EXPECT_EQ(find_duo_manager(environment_in(alone.path())), lone[i]);

    const auto many = candidates(environment_in(with_later.path()));
    // With every later candidate present, the expected result `many[i]` shows that the earliest
    // file wins.
    for (std::size_t j = i; j < 12; ++j) write_stand_in(many[j], "exit 0");
    EXPECT_EQ(find_duo_manager(environment_in(with_later.path())), many[i]);
  }
}

TEST(HostProbe, DuoManagerCandidatesThatDoNotCount) {
  tavrin::testing::TempDir root;
  HostEnvironment environment = environment_in(root.path());
  const auto all = candidates(environment);
  EXPECT_EQ(find_duo_manager(environment), std::nullopt);

  // A directory bearing the program's name is no match.
  fs::create_directories(all[0]);  // a folder named like the program
  fs::create_directories(all[1].parent_path());
  // A dangling link does not count either.
  fs::create_symlink(root.path() / "missing", all[1]);  // a link to nothing
  EXPECT_EQ(find_duo_manager(environment), std::nullopt);

  write_stand_in(root.path() / "real.exe", "exit 0");
  fs::create_directories(all[5].parent_path());
  // The result is the link's own path, not the path of its target.
  fs::create_symlink(root.path() / "real.exe", all[5]);  // links are followed
  EXPECT_EQ(find_duo_manager(environment), all[5]);

  // A variable that is not set is skipped; the next base is still tried.
  write_stand_in(all[3], "exit 0");
  // all[3] comes before all[5] in the search order, so it now wins.
  EXPECT_EQ(find_duo_manager(environment), all[3]);
  // With Program Files unset, all[3] is out of reach; the unset base is skipped rather than
  // failing, and all[5] under Program Files (x86) is found.
  environment.program_files.reset();
  EXPECT_EQ(find_duo_manager(environment), all[5]);
  environment.local_app_data.reset();
  environment.program_files_x86.reset();
  EXPECT_EQ(find_duo_manager(environment), std::nullopt);
}

TEST(HostProbe, TheGatewayMarkerCountsFor45Seconds) {
  tavrin::testing::TempDir root;
  const fs::path folder = root.path() / "TavrinControl";
  fs::create_directories(folder);
  {
    std::ofstream marker(folder / "gateway.online");
    marker << "not the word online";  // the content is never read
  }
  const fs::file_time_type written = fs::last_write_time(folder / "gateway.online");
  // `read_gateway_marker` takes a system-clock time, so the file time is converted once and the
  // cases below are offsets from it.
  const auto at = std::chrono::file_clock::to_sys(written);

  struct Case { std::chrono::milliseconds since; bool online; };
  // An age in [0, 45 s) counts: 44.9 s is online and 45 s is not. A negative age, meaning a marker
  // dated after the probe's time, never counts.
  for (const Case& c : {Case{0ms, true}, Case{10s, true}, Case{44s, true}, Case{44900ms, true},
                        Case{45s, false}, Case{46s, false}, Case{-1ms, false}, Case{-1h, false}}) {
    EXPECT_EQ(read_gateway_marker(folder, at + c.since), c.online) << c.since.count() << " ms";
  }
  EXPECT_FALSE(read_gateway_marker(std::nullopt, at));
  // A folder that holds no marker reads as offline.
  EXPECT_FALSE(read_gateway_marker(root.path() / "elsewhere", at));

  // The clock of the probe itself: a marker dated 44 s back still counts, 46 s back not.
  fs::last_write_time(folder / "gateway.online", fs::file_time_type::clock::now() - 44s);
  EXPECT_TRUE(read_gateway_marker(folder, std::chrono::system_clock::now()));
  fs::last_write_time(folder / "gateway.online", fs::file_time_type::clock::now() - 46s);
  EXPECT_FALSE(read_gateway_marker(folder, std::chrono::system_clock::now()));
  fs::last_write_time(folder / "gateway.online", fs::file_time_type::clock::now() + 1h);
  EXPECT_FALSE(read_gateway_marker(folder, std::chrono::system_clock::now()));
}

TEST(HostProbe, AllFourTogether) {
  tavrin::testing::TempDir root;
  const HostEnvironment environment = environment_in(root.path());
  write_stand_in(powershell_of(root.path()), "echo 'DuoService Running'");
  // Candidate 11, the last one ("DuoStream/Duo Manager.exe" under Program Files (x86)), is still
  // found.
  write_stand_in(candidates(environment)[11], "exit 0");
  fs::create_directories(*environment.host_data_folder);
  std::ofstream(*environment.host_data_folder / "gateway.online") << "online";
  // The GPU line is `nullopt` because no GPU program is in bin.
  EXPECT_EQ(probe_host(environment), (records::HostStatus{true, "DuoService Running", true, std::nullopt}));
}

}  // namespace
}  // namespace tavrin::gateway
