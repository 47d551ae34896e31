// Installing an engine archive of many small files: the whole extraction (scan, unpack,
// one flush before the rename) beside the same files written straight from memory with
// one flush per file, as the extraction once did, and with none at all.
//
//   bench_engine_install [folder] [--entries N] [--rounds N]
//
// The folder (default: a new one in the current folder) must lie on a disk, not in a
// tmpfs, where a flush costs nothing. Prints its figures; checks nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct File {
  std::string name;
  std::string content;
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

}  // namespace

int main(int argc, char** argv) {
  std::string folder_arg;
  std::size_t entries = 65535;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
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
  fs::remove_all(folder);
  return 0;
}
