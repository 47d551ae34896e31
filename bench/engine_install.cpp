// Installing an engine archive of many small files: the whole extraction (scan, unpack,
// one flush before the rename) beside the same files written straight from memory with
// one flush per file, as the extraction once did, and with none at all.
//
// Then the peak memory of one extraction (in a child process, over what the child held
// before, the archive included) for archives of deep folder chains beside a small
// engine archive's: chains as deep as the folder limits allow (a few, and as many as the
// folder count allows), and the chains given by --chains and --depth (by default 100
// chains of 900 folders, which the limits refuse).
//
// Then the removal of a tree (remove_folder_tree, as a failed installation's temporary
// folder or a leftover goes): the 65,536 folders of an archive as large as the limits
// allow, 2,048 chains of 32 folders, and one chain 5,000 folders deep with a file at every
// level (what an archive could once unpack to), each beside std::filesystem::remove_all
// (which holds a descriptor per level): the time each took, and the processor time. Built
// with the test seams, it also removes both without watching for moves, as where the
// user's watches have run out: every check of a folder's place climbs to the top.
//
//   bench_engine_install [folder] [--entries N] [--rounds N] [--memory] [--removal] [--chains N --depth N]
//
// --memory, --removal: those figures only. The folder (default: a new one in the current
// folder) must lie on a disk, not in a tmpfs, where a flush costs nothing. Prints its
// figures; checks nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine_extraction.h"
#include "engine/folder_removal.h"
#include "engine/folder_removal_seam.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct File {
  std::string name;
  std::string content;
  bool folder = false;  // a folder entry, holding nothing
};

// The engine's two required files and small libraries in one folder: 65,535 entries in all
// by default, as many as an archive may hold.
std::vector<File> engine_files(std::size_t entries) {
  std::vector<File> files{{"Moonlight.exe", "#!/bin/sh\nexit 0\n"}, {"portable.dat", ""}};
  for (std::size_t i = 0; files.size() < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "lib/f%05zu.dll", i);
    std::string content;
    while (content.size() < 256) content += std::to_string(i * 7919 + content.size()) + ' ';
    files.push_back({name, std::move(content)});
  }
  return files;
}

// The files as a zip archive, deflated (written by libzip to a scratch file in `folder`).
std::string zip_of(const std::vector<File>& files, const fs::path& folder) {
  const fs::path path = folder / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const File& file : files) {
    if (file.folder) {
      if (zip_dir_add(archive, file.name.c_str(), 0) < 0) {
        zip_discard(archive);
        return {};
      }
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, file.content.data(), file.content.size(), 0);
    if (source == nullptr || zip_file_add(archive, file.name.c_str(), source, 0) < 0) {
      zip_discard(archive);
      return {};
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  return bytes;
}

// The files written straight into `dir`: each flushed on its own and then the folders, or
// nothing flushed at all; false on any failure.
bool write_directly(const std::vector<File>& files, const fs::path& dir, bool flush_each) {
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  for (const File& file : files) {
    const fs::path target = dir / file.name;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, file.content.data(), file.content.size()) == static_cast<ssize_t>(file.content.size());
    if (flush_each) ok = ok && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return false;
  }
  if (!flush_each) return true;
  for (const fs::path& folder : {dir / "lib", dir}) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

template <class F>
void measure(const char* what, int rounds, const fs::path& scratch, F run) {
  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::sync();  // what earlier rounds left unwritten is not charged to this one
    const auto start = Clock::now();
    const bool ok = run(scratch);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) {
      std::printf("%-44s failed\n", what);
      return;
    }
  }
  fs::remove_all(scratch);
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-44s %8.2f s  (best %.2f s, worst %.2f s, %d rounds)\n", what, seconds[seconds.size() / 2],
              seconds.front(), seconds.back(), rounds);
}

// The engine's two required files and `chains` folder entries, each a chain of `depth`
// folders of their own: "c<i>/d/d/.../d/".
std::vector<File> chain_files(std::size_t chains, std::size_t depth) {
  std::vector<File> files{{"Moonlight.exe", "#!/bin/sh\nexit 0\n"}, {"portable.dat", ""}};
  for (std::size_t i = 0; i < chains; ++i) {
    std::string name = "c" + std::to_string(i);
    for (std::size_t level = 1; level < depth; ++level) name += "/d";
    files.push_back({name + "/", "", true});
  }
  return files;
}

// A kilobyte figure of this process's status ("VmRSS", "VmHWM"); 0 when it is not there.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

struct Peak {
  bool ran = false;
  double added_mb = 0;
  double seconds = 0;
  std::string outcome;
};

// One extraction of `archive` into `scratch` in a child process: how far its resident
// memory rose above what it held when it began, how long it took and how it ended.
Peak peak_of(std::string archive, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const long before = status_kb("VmRSS");
    // The peak so far is the parent's: start it again from here.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto start = Clock::now();
    auto installed =
        tavrin::engine::extract_engine_archive(scratch / "Moonlight-6.2.0", std::move(archive), std::string(64, 'a'));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = status_kb("VmHWM");
    const std::string report = std::to_string(std::max(0L, peak - before)) + " " + std::to_string(seconds) + " " +
                               (installed ? std::string("installed") : "refused: " + installed.error());
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char chunk[512];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || report.empty()) return {};
  Peak peak;
  peak.ran = true;
  char* rest = nullptr;
  peak.added_mb = std::strtod(report.c_str(), &rest) / 1024.0;
  peak.seconds = std::strtod(rest, &rest);
  peak.outcome = rest + 1;
  fs::remove_all(scratch);
  return peak;
}

void print_peak(const std::string& what, const std::vector<File>& files, const fs::path& folder) {
  const std::string archive = zip_of(files, folder);
  if (archive.empty()) {
    std::printf("%-58s the archive could not be written\n", what.c_str());
    return;
  }
  const Peak peak = peak_of(archive, folder / "data");
  const std::string shape = what + " (" + std::to_string(archive.size() / 1000) + " kB)";
  if (!peak.ran) {
    std::printf("%-58s failed\n", shape.c_str());
    return;
  }
  std::printf("%-58s %+8.1f MB %8.2f s  %s\n", shape.c_str(), peak.added_mb, peak.seconds, peak.outcome.c_str());
}

void print_memory_figures(const fs::path& folder, std::size_t chains, std::size_t depth) {
  std::printf("peak memory of one extraction above the archive's own, in a child process:\n");
  print_peak("baseline: small engine archive, 300 files", engine_files(300), folder);
  print_peak("200 chains of 32 folders (6,400 folders)", chain_files(200, 32), folder);
  print_peak("2,000 chains of 32 folders (64,000 folders)", chain_files(2000, 32), folder);
  print_peak(std::to_string(chains) + " chains of " + std::to_string(depth) + " folders", chain_files(chains, depth),
             folder);
}

// `chains` chains of `depth` folders each in the new folder `top` ("c<i>/d/d/.../d"), with a
// file at every level where `files` says so; made through descriptors, since a deep
// chain's path is too long for one call. False on any failure.
bool make_chains(const fs::path& top, std::size_t chains, std::size_t depth, bool files) {
  if (::mkdir(top.c_str(), 0700) != 0) return false;
  const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return false;
  bool ok = true;
  for (std::size_t chain = 0; ok && chain < chains; ++chain) {
    int folder = ::dup(top_fd);
    std::string name = "c" + std::to_string(chain);
    for (std::size_t level = 0; ok && level < depth; ++level, name = "d") {
      ok = folder >= 0 && ::mkdirat(folder, name.c_str(), 0700) == 0;
      const int inner = ok ? ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      if (folder >= 0) ::close(folder);
      folder = inner;
      ok = ok && folder >= 0;
      if (ok && files) {
        const int file = ::openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ok = file >= 0 && ::write(file, "f", 1) == 1;
        if (file >= 0) ::close(file);
      }
    }
    if (folder >= 0) ::close(folder);
  }
  ::close(top_fd);
  return ok;
}

// The processor time of the calling thread, the kernel's included.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How long removing the tree takes (and the processor time it takes, which the disk's
// and the other programs' load change less), made anew (and flushed, untimed) for every round.
template <class Remove>
void measure_removal(const char* what, int rounds, const fs::path& scratch, std::size_t chains, std::size_t depth,
                     bool files, Remove remove) {
  std::vector<double> seconds;
  std::vector<double> cpu;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path top = scratch / ".tmpRemove";
    if (!make_chains(top, chains, depth, files)) {
      std::printf("%-44s the tree could not be made\n", what);
      return;
    }
    ::sync();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    const bool ok = remove(top);
    cpu.push_back(thread_cpu_seconds() - cpu_start);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::error_code error;
    if (!ok || fs::exists(fs::symlink_status(top, error))) {
      std::printf("%-44s failed\n", what);
      return;
    }
  }
  fs::remove_all(scratch);
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-44s %8.3f s  (best %.3f s, worst %.3f s, %d rounds); processor %.3f s (best %.3f s)\n", what,
              seconds[seconds.size() / 2], seconds.front(), seconds.back(), rounds, cpu[cpu.size() / 2], cpu.front());
}

void print_removal_figures(const fs::path& folder, int rounds) {
  // std::filesystem::remove_all holds a descriptor per level of the deep chain.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  const auto ours = [](const fs::path& top) { return bool(tavrin::engine::remove_folder_tree(top)); };
  const auto baseline = [](const fs::path& top) {
    std::error_code error;
    fs::remove_all(top, error);
    return !error;
  };
  const fs::path scratch = folder / "data";
  std::printf("removing a tree:\n");
  measure_removal("65,536 folders (2,048 chains of 32)", rounds, scratch, 2048, 32, false, ours);
  measure_removal("baseline: std::filesystem::remove_all", rounds, scratch, 2048, 32, false, baseline);
  measure_removal("a chain 5,000 deep, a file at every level", rounds, scratch, 1, 5000, true, ours);
  measure_removal("baseline: std::filesystem::remove_all", rounds, scratch, 1, 5000, true, baseline);
#if TAVRIN_TEST_SEAMS
  // Where the system's watches run out, every check of a folder's place climbs to the top.
  tavrin::engine::removal_seam::Watch unwatched;
  unwatched.unwatched = true;
  tavrin::engine::removal_seam::watch_removals(&unwatched);
  measure_removal("65,536 folders, no folder watched", rounds, scratch, 2048, 32, false, ours);
  measure_removal("a chain 5,000 deep, no folder watched", rounds, scratch, 1, 5000, true, ours);
  tavrin::engine::removal_seam::watch_removals(nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder_arg;
  std::size_t entries = 65535;
  int rounds = 3;
  bool memory_only = false;
  bool removal_only = false;
  std::size_t chains = 100;
  std::size_t depth = 900;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory") {
      memory_only = true;
    } else if (arg == "--removal") {
      removal_only = true;
    } else if (arg == "--chains" && i + 1 < argc) {
      chains = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--depth" && i + 1 < argc) {
      depth = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--entries" && i + 1 < argc) {
      entries = std::max<std::size_t>(2, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      folder_arg = arg;
    }
  }
  fs::path folder;
  if (folder_arg.empty()) {
    char name[] = "bench-engine-install.XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = fs::absolute(name);
  } else {
    folder = fs::absolute(folder_arg) / "bench-engine-install";
    fs::create_directories(folder);
  }

  if (memory_only || removal_only) {
    if (memory_only) print_memory_figures(folder, chains, depth);
    if (removal_only) print_removal_figures(folder, rounds);
    fs::remove_all(folder);
    return 0;
  }
  const std::vector<File> files = engine_files(entries);
  const std::string archive = zip_of(files, folder);
  if (archive.empty()) {
    std::printf("the archive could not be written in %s\n", folder.c_str());
    return 1;
  }
  std::printf("%zu entries of up to 256 bytes, archive %.1f MB, in %s\n", files.size(), archive.size() / 1e6,
              folder.c_str());

  const fs::path scratch = folder / "data";
  measure("extract_engine_archive (one flush)", rounds, scratch, [&](const fs::path& dir) {
    auto installed = tavrin::engine::extract_engine_archive(dir / "Moonlight-6.2.0", archive, std::string(64, 'a'));
    if (!installed) std::printf("extraction: %s\n", installed.error().c_str());
    return bool(installed);
  });
  measure("baseline: write, fdatasync per file", rounds, scratch,
          [&](const fs::path& dir) { return write_directly(files, dir / "files", true); });
  measure("baseline: write, no flush", rounds, scratch,
          [&](const fs::path& dir) { return write_directly(files, dir / "files", false); });
  std::printf("\n");
  print_memory_figures(folder, chains, depth);
  std::printf("\n");
  print_removal_figures(folder, rounds);
  fs::remove_all(folder);
  return 0;
}
