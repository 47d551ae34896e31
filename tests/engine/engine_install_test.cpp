// Installing the streaming engine: entry names, extraction, the download and setup_engine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/archive_entry_path.h"
#include "engine/archive_scan.h"
#include "engine/crafted_zip.h"
#include "engine/engine_archive.h"
#include "engine/engine_extraction.h"
#include "engine/engine_install.h"
#include "engine/engine_ready.h"
#include "engine/engine_stand_in.h"
#include "fixtures/eventually.h"
#include "fixtures/https_service.h"
#include "fixtures/run_async.h"
#include "fixtures/zip_writer.h"
#include "platform/unique_fd.h"
#include "shell/dispatch_helpers.h"
#include "storage/temp_home.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::calls::error;
using shell::calls::invoke;
using shell::calls::ok;
using tavrin::testing::HttpsService;
using tavrin::testing::make_zip;
using tavrin::testing::ScriptedAnswer;
using tavrin::testing::ZipEntry;

// Sixty-four hex characters, the length of a hex SHA-256 digest. Extraction does not check it
// against the bytes; it writes it into .verified-archive, as the first extraction test reads back.
const std::string kDigest(64, 'a');

// A minimal engine. The program is a shell script, and portable.dat is empty and stored (false
// means no compression). There is also a folder entry with a forward slash and a 100000-byte file
// named with a backslash, so that nested paths and deflate are exercised.
std::vector<ZipEntry> engine_entries() {
  return {{"Moonlight.exe", "#!/bin/sh\nexit 0\n"}, {"portable.dat", "", false}, {"lib/", ""},
          {"lib\\Qt.dll", std::string(100000, 'q')}};
}

using testing::Layout;
using testing::layout_of;
using testing::read_file;
using testing::with_comment;
using testing::with_directory_in_comment;
using testing::with_nul_names;
using testing::write_le;

// Sorted file names in a folder. Errors are ignored, so a missing folder lists as empty, which the
// failure tests rely on to assert that nothing was left.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Archive names are resolved the way Windows reads them: either backslash or slash separates, "."
// and empty segments drop, and ".." pops a segment.
TEST(ArchiveEntryPath, WindowsRelativeNamesStayInsideTheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> place;
  };
  // For example, "a/../b" becomes "b" and "a/.." resolves to the folder itself (""). "1:b" stays a
  // plain name because only a letter before the colon makes a drive. Anything rooted,
  // drive-qualified, climbing above the folder, or holding NUL gives nullopt.
  const Case cases[] = {
      {"Moonlight.exe", "Moonlight.exe"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b", "a/b"},
      {"a/../b", "b"},
      {"./a//b/.", "a/b"},
      {"dir\\", "dir"},
      {"a/..", ""},
      {"1:b", "1:b"},
      {"../b", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
      {"..", std::nullopt},
      {"/b", std::nullopt},
      {"\\b", std::nullopt},
      {"\\\\server\\share\\b", std::nullopt},
      {"//?/C:/b", std::nullopt},
      {"C:b", std::nullopt},
      {"C:\\b", std::nullopt},
      {"z:/b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    auto place = archive_entry_path(c.name);
    // Accepted or refused must match first; the resolved path is compared only when both accepted.
    ASSERT_EQ(place.has_value(), c.place.has_value()) << c.name;
    if (place) {
      EXPECT_EQ(place->string(), *c.place) << c.name;
    }
  }
  // A trailing slash or a trailing backslash alone makes an entry a folder.
  EXPECT_TRUE(is_folder_entry("a/"));
  EXPECT_TRUE(is_folder_entry("a\\"));
  EXPECT_FALSE(is_folder_entry("a"));
}

// Each test gets a fresh temporary folder. The "data" parent does not exist until extraction
// creates it, which lets tests assert that a failure left the parent empty.
class Extraction : public ::testing::Test {
 protected:
  fs::path parent() const { return dir_.path() / "data"; }
  fs::path engine_dir() const { return parent() / "Moonlight-6.2.0"; }
  Result<void> extract(const std::vector<ZipEntry>& entries) {
    return extract_engine_archive(engine_dir(), make_zip(entries), kDigest);
  }

 private:
  tavrin::testing::TempDir dir_;
};

TEST_F(Extraction, UnpacksMarksAndMakesTheProgramExecutable) {
  ASSERT_TRUE(extract(engine_entries()));
  EXPECT_TRUE(check_engine_ready(engine_dir()));
  // Extraction works in a temporary sibling folder and renames it into place, so success leaves
  // only the engine folder.
  EXPECT_EQ(listing(parent()), std::vector<std::string>{"Moonlight-6.2.0"});  // no temporary folder left
  EXPECT_EQ(listing(engine_dir()),
            (std::vector<std::string>{".verified-archive", "Moonlight.exe", "lib", "portable.dat"}));
  // The marker holds exactly the digest passed in, with no line break.
  EXPECT_EQ(read_file(engine_dir() / ".verified-archive"), kDigest);
  EXPECT_EQ(read_file(engine_dir() / "lib" / "Qt.dll"), std::string(100000, 'q'));
  struct stat program {}, data {};
  ASSERT_EQ(::stat((engine_dir() / "Moonlight.exe").c_str(), &program), 0);
  ASSERT_EQ(::stat((engine_dir() / "portable.dat").c_str(), &data), 0);
  // Only the program gains an execute bit; data files get none of the three.
  EXPECT_NE(program.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(data.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

// The process's umask for as long as this lives.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back. Copying is deleted so the
  // mask is restored exactly once.
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  ~Umask() { ::umask(before_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t before_;
};

// lstat does not follow a symlink. The 07777 mask keeps the permission, setuid, setgid and sticky
// bits and drops the file type. A failed lstat is reported with the path but still returns a mode.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The engine folder takes 0755 minus the umask, and every folder inside takes the same mode; files
// take 0644 minus the umask. For umask 077 that gives 0755 & ~077 = 0700 and 0644 & ~077 = 0600.
// Umask 022 changes nothing from 000.
TEST_F(Extraction, EveryFolderTakesTheEngineFoldersMode) {
  struct Case {
    std::string what;
    mode_t umask;
    mode_t folder;
    mode_t file;
  };
  // A folder entry, folders made for a file's path only, and folders of both kinds nested.
  auto entries = engine_entries();
  // The file comes before its own folder entry, so "deep" and "deep/er" are first made only as
  // parents of a path; "deep/er/" then names a folder that already exists.
  entries.push_back({"deep/er/file.txt", "f"});
  entries.push_back({"deep/er/", ""});
  // A folder entry ending in a backslash nested under an implied folder.
  entries.push_back({"deep/est\\", ""});
  const Case cases[] = {
      {"umask 000", 0000, 0755, 0644}, {"umask 022", 0022, 0755, 0644}, {"umask 077", 0077, 0700, 0600}};
  for (const Case& c : cases) {
    {
      // Scoped so the umask is restored before the modes are read.
      const Umask umask(c.umask);
      ASSERT_TRUE(extract(entries));
    }
    EXPECT_EQ(mode_of(engine_dir()), c.folder) << c.what;
    for (const char* folder : {"lib", "deep", "deep/er", "deep/est"})
      EXPECT_EQ(mode_of(engine_dir() / folder), c.folder) << c.what << ": " << folder;
    for (const char* file : {"portable.dat", "lib/Qt.dll", "deep/er/file.txt", ".verified-archive"})
      EXPECT_EQ(mode_of(engine_dir() / file), c.file) << c.what << ": " << file;
    // An existing engine folder is never replaced, so each case must start without one.
    fs::remove_all(parent());
  }
}

// Missing folders between the existing parent and the engine folder are made 0700 even under umask
// 000. The parent keeps its 0755, and the engine folder gets 0755.
TEST_F(Extraction, TheFoldersAboveTheEngineAreTheUsersAloneWhateverTheUmask) {
  // Under umask 000 they were 0777: another user could rename the engine folder and plant
  // one of their own. A folder that exists already is left as it is.
  const fs::path above = parent() / "a" / "b";
  const fs::path engine = above / "Moonlight-6.2.0";
  fs::create_directories(parent());
  // A known mode on the existing parent shows that extraction leaves it untouched.
  ASSERT_EQ(::chmod(parent().c_str(), 0755), 0);
  {
    const Umask umask(0000);
    ASSERT_TRUE(extract_engine_archive(engine, make_zip(engine_entries()), kDigest));
  }
  EXPECT_EQ(mode_of(parent()), 0755u);
  EXPECT_EQ(mode_of(parent() / "a"), 0700u);
  EXPECT_EQ(mode_of(above), 0700u);
  EXPECT_EQ(mode_of(engine), 0755u);  // inside a folder of the user's alone
  EXPECT_EQ(listing(above), std::vector<std::string>{"Moonlight-6.2.0"});
}

// "a/../b.txt" lands as "b.txt" without ever creating "a", and a backslash name is split into a
// folder and a file.
TEST_F(Extraction, NamesAreResolvedAsWindowsDoes) {
  auto entries = engine_entries();
  entries.push_back({"a/../b.txt", "b"});
  entries.push_back({"folder\\", ""});
  entries.push_back({"x\\y.txt", "y"});
  ASSERT_TRUE(extract(entries));
  EXPECT_EQ(read_file(engine_dir() / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(engine_dir() / "a"));
  EXPECT_TRUE(fs::is_directory(engine_dir() / "folder"));
  EXPECT_EQ(read_file(engine_dir() / "x" / "y.txt"), "y");
}

TEST_F(Extraction, FailuresLeaveNothingBehind) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  // The extra entry goes right after the program, so the failure happens after something was
  // written, and the cleanup is what keeps parent() empty.
  auto with = [](ZipEntry extra) {
    auto entries = engine_entries();
    entries.insert(entries.begin() + 1, std::move(extra));
    return entries;
  };
  const std::string invalid(kInvalidArchivePathMessage);
  // Unsafe names share one message. A layout without the program and portable.dat at the top level
  // is missing files. A folder where the marker belongs, or a file used as a folder, gives the
  // system's error text with its number.
  const Case cases[] = {
      {"climbs out", with({"../b", "x"}), invalid},
      {"climbs out later", with({"a/../../b", "x"}), invalid},
      {"rooted", with({"/b", "x"}), invalid},
      {"rooted with a backslash", with({"\\b", "x"}), invalid},
      {"drive relative", with({"C:b", "x"}), invalid},
      {"drive rooted", with({"C:\\b", "x"}), invalid},
      {"in a subfolder",
       {{"MoonlightPortable/Moonlight.exe", "x"}, {"MoonlightPortable/portable.dat", ""}},
       std::string(kMissingEngineFilesMessage)},
      {"no portable.dat", {{"Moonlight.exe", "x"}}, std::string(kMissingEngineFilesMessage)},
      {"marker is a folder", with({".verified-archive/", ""}), "Is a directory (os error 21)"},
      {"a file where a folder is needed", with({"Moonlight.exe/x", "x"}), "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    auto outcome = extract(c.entries);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.message) << c.what;
    EXPECT_TRUE(listing(parent()).empty()) << c.what;
  }

  // Bytes that are not a zip fail before anything is created.
  auto garbage = extract_engine_archive(engine_dir(), "not a zip archive", kDigest);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "Not a zip archive");
  EXPECT_TRUE(listing(parent()).empty());

  // An empty engine path has no parent to work in and is refused with its own message.
  auto no_parent = extract_engine_archive("", make_zip(engine_entries()), kDigest);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), kEngineDirUnavailableMessage);
}

TEST_F(Extraction, NamesAreReadFromTheDirectoryTheReaderReads) {
  auto with = [](ZipEntry extra) {
    auto entries = engine_entries();
    entries.insert(entries.begin() + 1, std::move(extra));
    return entries;
  };
  const std::string plain = make_zip(engine_entries());
  // with_nul_names turns the "#" in that stored name into NUL, giving "evil\0x" as scanned.
  const std::string nul_named = with_nul_names(make_zip(with({"evil#x", "x"})), "evil#x");
  // scan_archive returns the raw stored names, NUL included, in directory order.
  const auto scanned = scan_archive(nul_named);
  ASSERT_TRUE(scanned);
  std::vector<std::string> names;
  for (const StoredEntry& entry : *scanned) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Moonlight.exe", std::string("evil\0x", 6), "portable.dat", "lib/",
                                             "lib\\Qt.dll"}));
  // as_reader_shows gives the name as the reader would present it, with the NUL shown as a space.
  EXPECT_EQ(as_reader_shows(names[1]), "evil x");

  const std::string invalid(kInvalidArchivePathMessage);
  struct Case {
    std::string what;
    std::string archive;
    std::optional<std::string> message;  // none: installed
  };
  // An archive is refused if any second reading could be found in its comment, or if bytes trail
  // the comment. A comment that only looks like an end record but points nowhere is accepted.
  const Case cases[] = {
      // The reader shows a NUL in a stored name as a space; the name is refused all the same.
      {"a name holding NUL", nul_named, invalid},
      {"a name holding NUL, hidden behind a clean copy of the directory in the comment",
       with_directory_in_comment(nul_named, [](std::string& copy) { std::replace(copy.begin(), copy.end(), '\0', ' '); }),
       invalid},
      {"a clean archive with a second reading in its comment", with_directory_in_comment(plain, [](std::string&) {}),
       invalid},
      {"a name holding NUL, behind an end record in the comment that leads nowhere",
       with_comment(nul_named, std::string("PK\x05\x06", 4) + std::string(18, '\xff')), invalid},
      {"bytes after the comment", with_comment(plain, "note") + "x", invalid},
      {"a comment that leads nowhere", with_comment(plain, "built by hand"), std::nullopt},
      {"an end record in the comment that leads nowhere",
       with_comment(plain, std::string("PK\x05\x06", 4) + std::string(18, '\xff')), std::nullopt},
      {"a clean archive", plain, std::nullopt},
  };
  for (const Case& c : cases) {
    auto outcome = extract_engine_archive(engine_dir(), c.archive, kDigest);
    if (c.message) {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), *c.message) << c.what;
      EXPECT_TRUE(listing(parent()).empty()) << c.what;
    } else {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
      EXPECT_TRUE(check_engine_ready(engine_dir())) << c.what;
      fs::remove_all(parent());
    }
  }

  // Empty input, too-short input, and input without a usable end record are all reported as
  // not_a_zip.
  for (std::string_view not_zip : {"", "PK not a zip", "PK\x05\x06", "not a zip, but long enough to hold an end"}) {
    const auto refused = scan_archive(not_zip);
    ASSERT_FALSE(refused) << not_zip;
    EXPECT_EQ(refused.error(), ArchiveRefusal::not_a_zip) << not_zip;
  }
}

// Checks scan_archive against libzip's own per-index stat for a stored entry, a deflated entry and
// a folder entry, so both read the same sizes, CRC and order.
TEST(ArchiveScan, ReadsEachEntrysSizesAsTheReaderDoes) {
  const std::string archive =
      make_zip({{"stored", std::string(3000, 's'), false}, {"deflated", std::string(5000, 'd')}, {"empty/", ""}});
  const auto scanned = scan_archive(archive);
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 3u);
  zip_error_t error;
  zip_error_init(&error);
  // freep is 0, so libzip does not free the string's buffer. zip_discard later closes the archive
  // without writing anything.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* reader = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(reader, nullptr);
  for (zip_uint64_t index = 0; index < 3; ++index) {
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(reader, index, 0, &stat), 0);
    const StoredEntry& entry = (*scanned)[index];
    EXPECT_EQ(entry.name, stat.name);
    EXPECT_EQ(entry.size, stat.size) << stat.name;
    EXPECT_EQ(entry.compressed_size, stat.comp_size) << stat.name;
    EXPECT_EQ(entry.crc, stat.crc) << stat.name;
    // header_offset must land on the local header's signature.
    EXPECT_EQ(archive.compare(entry.header_offset, 4, "PK\x03\x04"), 0) << stat.name;
  }
  zip_discard(reader);
  zip_error_fini(&error);
  EXPECT_EQ((*scanned)[0].header_offset, 0u);
  EXPECT_EQ((*scanned)[1].size, 5000u);
  // 5000 repeated bytes deflate to under 100, which shows compressed_size is the stored size and
  // not the full size.
  EXPECT_LT((*scanned)[1].compressed_size, 100u);
}

// The classic zip directory counts entries in 16 bits, so 65535 is the most that can be held.
// archive_of(n) names its entries f0 to f(n-1).
TEST(ArchiveScan, HoldsAtMost65535Entries) {
  const auto most = scan_archive(testing::archive_of(65535));
  ASSERT_TRUE(most);
  ASSERT_EQ(most->size(), 65535u);
  EXPECT_EQ(most->back().name, "f65534");
  const auto more = scan_archive(testing::archive_of(65536));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), ArchiveRefusal::too_many_entries);
}

TEST_F(Extraction, OnlyStoredAndDeflatedEntriesAreRead) {
  const std::string unsupported = "Compression method not supported";
  struct Case {
    std::string what;
    int method;
    bool written_here;  // whether every libzip this builds with writes it
  };
  const Case cases[] = {{"bzip2", ZIP_CM_BZIP2, true}, {"xz", ZIP_CM_XZ, false}};
  for (const Case& c : cases) {
    // xz is tried only if the linked libzip can compress it; bzip2 is always written.
    if (!c.written_here && !zip_compression_method_supported(c.method, 1)) continue;
    auto entries = engine_entries();
    // The fourth field chooses the compression method; the 5000 bytes make the compression real.
    entries.push_back({"packed.bin", std::string(5000, 'p'), true, c.method});
    auto outcome = extract(entries);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), unsupported) << c.what;
    EXPECT_TRUE(listing(parent()).empty()) << c.what;
  }

  // A method the reader does not know at all: its own refusal, in the same words.
  std::string imploded = make_zip({{"Moonlight.exe", "x", false}, {"portable.dat", "", false}});
  const Layout layout = layout_of(imploded);
  // Writes the 2-byte value 6 into the compression method field of the first local header (offset
  // 8) and of its directory entry (offset 10), so the two still agree.
  write_le(imploded, 8, 2, 6);                       // the first local header
  write_le(imploded, layout.directory + 10, 2, 6);   // its directory entry
  auto outcome = extract_engine_archive(engine_dir(), imploded, kDigest);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), unsupported);
  EXPECT_TRUE(listing(parent()).empty());
}

// Any existing engine folder makes extraction fail with EEXIST, and neither its contents nor the
// parent are changed.
TEST_F(Extraction, AnEngineFolderInTheWayIsNeverReplaced) {
  fs::create_directories(engine_dir());
  std::ofstream(engine_dir() / "Moonlight.exe") << "old";
  auto outcome = extract(engine_entries());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "File exists (os error 17)");
  EXPECT_EQ(listing(engine_dir()), std::vector<std::string>{"Moonlight.exe"});
  EXPECT_EQ(read_file(engine_dir() / "Moonlight.exe"), "old");
  EXPECT_EQ(listing(parent()), std::vector<std::string>{"Moonlight-6.2.0"});

  fs::remove(engine_dir() / "Moonlight.exe");  // even an empty one stays
  outcome = extract(engine_entries());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "File exists (os error 17)");
  EXPECT_TRUE(listing(engine_dir()).empty());
}

// The download against a local server.
class Download : public ::testing::Test {
 protected:
  // Unless a case is about the limit, a generous one: two downloads of 64 MiB by a
  // sanitizer build on a loaded machine take many seconds.
  Result<std::string> download(const std::string& path, const std::string& digest,
                               std::chrono::milliseconds limit = tavrin::testing::kPatience) {
    // The authority file lets the client trust the local test server's certificate.
    EngineArchiveSource source{server_.origin() + path, digest, HttpsService::authority_file()};
    return tavrin::testing::run_async(download_engine_archive(std::move(source), limit));
  }
  HttpsService server_;
};

// Exactly kMaxArchiveBytes is accepted; one byte more is refused with the size message even though
// its digest matches.
TEST_F(Download, TheBoundIsSixtyFourMebibytes) {
  const std::string largest(kMaxArchiveBytes, 'z');
  server_.answer("GET", "/largest.zip", ScriptedAnswer::text(200, largest, "application/zip"));
  server_.answer("GET", "/larger.zip", ScriptedAnswer::text(200, largest + "z", "application/zip"));
  // 64 MiB through TLS takes seconds in a sanitizer build on a busy machine; this case is
  // about the bound, not the time limit.
  auto accepted = download("/largest.zip", sha256_hex(largest), 120s);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->size(), kMaxArchiveBytes);
  auto refused = download("/larger.zip", sha256_hex(largest + "z"), 120s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDownloadTooLargeMessage);
}

// Statuses 400 to 599 fail with the transfer library's error text. Statuses outside that range go
// on, and the digest decides: 600 carries the archive and succeeds, while 799 carries other bytes
// and mismatches.
TEST_F(Download, OutcomesOfTheExchange) {
  const std::string archive = make_zip(engine_entries());
  server_.answer("GET", "/engine.zip", ScriptedAnswer::text(200, archive, "application/zip"));
  server_.answer("GET", "/moved", ScriptedAnswer{.status = 302, .headers = {{"Location", "/engine.zip"}}});
  server_.answer("GET", "/gone", ScriptedAnswer::text(404, "missing"));
  server_.answer("GET", "/broken", ScriptedAnswer::text(503, "later"));
  // Statuses outside 400 to 599 go on: the digest decides.
  server_.answer("GET", "/bad-request", ScriptedAnswer::text(400, archive, "application/zip"));
  server_.answer("GET", "/last-failing", ScriptedAnswer::text(599, archive, "application/zip"));
  server_.answer("GET", "/beyond", ScriptedAnswer::text(600, archive, "application/zip"));
  server_.answer("GET", "/far-beyond", ScriptedAnswer::text(799, "not the archive", "application/zip"));
  server_.answer("GET", "/slow", ScriptedAnswer{.body = archive, .delay = 2s});
  // loop0 through loop10 each redirect to the next, so reaching loop11 takes 11 redirects, one
  // more than the limit of 10.
  for (int i = 0; i < 11; ++i) {
    server_.answer("GET", "/loop" + std::to_string(i),
                   ScriptedAnswer{.status = 302, .headers = {{"Location", "/loop" + std::to_string(i + 1)}}});
  }
  server_.answer("GET", "/loop11", ScriptedAnswer::text(200, archive, "application/zip"));

  const std::string digest = sha256_hex(archive);
  EXPECT_EQ(digest.size(), 64u);
  auto direct = download("/engine.zip", digest);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, archive);
  auto redirected = download("/moved", digest);
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(*redirected, archive);
  auto unusual = download("/beyond", digest);
  ASSERT_TRUE(unusual) << unusual.error();
  EXPECT_EQ(*unusual, archive);
  // The request carries nothing of ours.
  auto sent = server_.requests("GET", "/engine.zip");
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back().header("authorization"));

  struct Case {
    std::string path;
    std::string digest;
    std::string message;
  };
  // A 63-character prefix of the right digest is still a mismatch, so the comparison is exact.
  const Case cases[] = {
      {"/engine.zip", std::string(64, '0'), std::string(kChecksumMismatchMessage)},
      {"/engine.zip", digest.substr(0, 63), std::string(kChecksumMismatchMessage)},
      {"/gone", digest, "The requested URL returned error: 404"},
      {"/broken", digest, "The requested URL returned error: 503"},
      {"/bad-request", digest, "The requested URL returned error: 400"},
      {"/last-failing", digest, "The requested URL returned error: 599"},
      {"/far-beyond", digest, std::string(kChecksumMismatchMessage)},
      {"/loop0", digest, "Maximum (10) redirects followed"},
  };
  for (const Case& c : cases) {
    auto outcome = download(c.path, c.digest);
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_EQ(outcome.error(), c.message) << c.path;
  }
  // A 300 ms limit against a 2 s delay must end in a timeout.
  auto late = download("/slow", digest, 300ms);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
}

// The built-in source must be https with a 64-character lowercase hex digest, and it carries no
// authority file of its own.
TEST(CompiledInArchive, IsThePinnedPortableEngine) {
  auto source = compiled_in_archive();
  EXPECT_TRUE(source.url.starts_with("https://")) << source.url;
  EXPECT_EQ(source.digest.size(), 64u);
  EXPECT_EQ(source.digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(source.authority_file);
}

// setup_engine as the page calls it.
class SetupEngine : public storage::testing::TempHome {
 protected:
  // The server serves this fixture's own archive, so the digest in handle() matches unless a test
  // passes another one.
  void SetUp() override {
    TempHome::SetUp();
    archive_ = make_zip(engine_entries());
    serve(archive_);
  }
  void serve(const std::string& body, std::chrono::milliseconds delay = 0ms) {
    server_.answer("GET", "/engine.zip", ScriptedAnswer{.body = body, .content_type = "application/zip", .delay = delay});
  }
  // Every handle shares state_, so calls made through different handles contend for the same
  // engine_setup lock and installation.
  runtime::ApplicationHandle handle(std::string_view identifier = shell::calls::kPlayer,
                                    std::optional<std::string> digest = std::nullopt) {
    return runtime::ApplicationHandle(
        runtime::ApplicationSettings{
            .identifier = std::string(identifier),
            .engine_archive_override = runtime::EngineArchiveOverride{server_.origin() + "/engine.zip",
                                                                      digest.value_or(sha256_hex(archive_)),
                                                                      HttpsService::authority_file()}},
        state_);
  }
  fs::path app_dir() const { return data_home() / shell::calls::kPlayer; }
  std::size_t downloads() const { return server_.requests("GET", "/engine.zip").size(); }

  std::string archive_;
  HttpsService server_;
  std::shared_ptr<runtime::Runtime> state_ = std::make_shared<runtime::Runtime>();
};

TEST_F(SetupEngine, InstallsOnceAndThenFindsItInstalled) {
  // Before setup the status reports the engine as not ready.
  EXPECT_EQ(invoke("player_status", "{}", handle()).json.find(R"("engineReady":false)") != std::string::npos, true);
  EXPECT_EQ(invoke("setup_engine", "{}", handle()), ok("null"));
  EXPECT_TRUE(check_engine_ready(app_dir() / "Moonlight-6.2.0"));
  EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"Moonlight-6.2.0"});
  EXPECT_NE(invoke("player_status", "{}", handle()).json.find(R"("engineReady":true)"), std::string::npos);
  auto program = engine_executable(handle());
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->program, app_dir() / "Moonlight-6.2.0" / "Moonlight.exe");
  EXPECT_EQ(program->working_dir, app_dir() / "Moonlight-6.2.0");
  EXPECT_TRUE(program->args.empty());

  EXPECT_EQ(invoke("setup_engine", "{}", handle()), ok("null"));
  // The second setup finds the installed engine and downloads nothing.
  EXPECT_EQ(downloads(), 1u);
}

// Under umask 000 the data folders that setup creates are still 0700.
TEST_F(SetupEngine, TheDataFoldersItMakesAreTheUsersAlone) {
  const mode_t before = ::umask(0000);
  const auto installed = invoke("setup_engine", "{}", handle());
  ::umask(before);
  EXPECT_EQ(installed, ok("null"));
  for (const fs::path& folder : {data_home(), app_dir()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
}

// The 500 ms delay keeps the first installation running while the second arrives. The second waits
// for it and finds the engine installed, so only one download happens.
TEST_F(SetupEngine, TwoAtOnceDownloadOnce) {
  serve(archive_, 500ms);
  shell::calls::Answers first, second;
  shell::invoke_command({"setup_engine", shell::calls::payload("{}"), handle(), first.responder()});
  shell::invoke_command({"setup_engine", shell::calls::payload("{}"), handle(), second.responder()});
  EXPECT_EQ(first.wait(), ok("null"));
  EXPECT_EQ(second.wait(), ok("null"));
  EXPECT_EQ(downloads(), 1u);
}

// With a wrong digest both calls fail. The failed first installation leaves nothing behind, so the
// second starts over and downloads again, and the app folder is gone afterwards.
TEST_F(SetupEngine, AFailedInstallationLeavesNothingAndTheNextOneStartsOver) {
  serve(archive_, 300ms);
  shell::calls::Answers first, second;
  const auto wrong = handle(shell::calls::kPlayer, std::string(64, 'b'));
  shell::invoke_command({"setup_engine", shell::calls::payload("{}"), wrong, first.responder()});
  shell::invoke_command({"setup_engine", shell::calls::payload("{}"), wrong, second.responder()});
  const auto mismatch = error("\"" + std::string(kChecksumMismatchMessage) + "\"");
  EXPECT_EQ(first.wait(), mismatch);
  EXPECT_EQ(second.wait(), mismatch);
  EXPECT_EQ(downloads(), 2u);
  EXPECT_FALSE(fs::exists(app_dir()));
  EXPECT_EQ(engine_executable(handle()).error(), kInstallEngineFirstMessage);
}

// Without .verified-archive the folder is not ready, yet setup will not replace it and fails with
// EEXIST, leaving its files as they were.
TEST_F(SetupEngine, AnUnfinishedEngineFolderStaysInTheWay) {
  const fs::path engine = app_dir() / "Moonlight-6.2.0";
  fs::create_directories(engine);
  std::ofstream(engine / "Moonlight.exe") << "x";
  std::ofstream(engine / "portable.dat") << "";
  EXPECT_NE(invoke("player_status", "{}", handle()).json.find(R"("engineReady":false)"), std::string::npos);
  EXPECT_EQ(engine_executable(handle()).error(), kInstallEngineFirstMessage);
  EXPECT_EQ(invoke("setup_engine", "{}", handle()), error(R"x("File exists (os error 17)")x"));
  EXPECT_EQ(listing(engine), (std::vector<std::string>{"Moonlight.exe", "portable.dat"}));
  EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"Moonlight-6.2.0"});
}

// Only a folder named ".tmp" plus exactly six letters or digits is removed, and only when it is
// not locked and is not a symlink. ".tmpAbC123" goes. ".tmpShort" (5), ".tmpAbC1234" (7),
// ".tmp-bC123", "tmpAbC123x", the file, the symlink and the locked folder stay.
TEST_F(SetupEngine, RemovesWhatKilledInstallationsLeftAndNothingElse) {
  const fs::path abandoned = app_dir() / ".tmpAbC123";
  fs::create_directories(abandoned / "contents" / "lib");
  std::ofstream(abandoned / "contents" / "lib" / "Qt.dll") << "left behind";
  // An installation of another process of this user, running now: its folder is locked.
  const fs::path living = app_dir() / ".tmpZz9Yy8";
  fs::create_directories(living / "contents");
  // An exclusive non-blocking flock on the folder, held until the test ends, marks that folder as
  // belonging to a running installation.
  platform::UniqueFd held(::open(living.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  for (const char* other : {".tmpShort", ".tmpAbC1234", ".tmp-bC123", "tmpAbC123x"})
    fs::create_directories(app_dir() / other);
  std::ofstream(app_dir() / ".tmpFiLe01") << "a file";
  const fs::path outside = data_home() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "kept";
  fs::create_directory_symlink(outside, app_dir() / ".tmpLiNk01");

  EXPECT_EQ(invoke("setup_engine", "{}", handle()), ok("null"));
  EXPECT_EQ(listing(app_dir()), (std::vector<std::string>{".tmp-bC123", ".tmpAbC1234", ".tmpFiLe01", ".tmpLiNk01",
                                                          ".tmpShort", ".tmpZz9Yy8", "Moonlight-6.2.0", "tmpAbC123x"}));
  EXPECT_EQ(listing(living), std::vector<std::string>{"contents"});
  EXPECT_EQ(read_file(outside / "kept"), "kept");
  EXPECT_TRUE(check_engine_ready(app_dir() / "Moonlight-6.2.0"));
}

// The refusal must come before the setup lock is taken, because the test holds that lock; no
// download happens and not even the data folder is made.
TEST_F(SetupEngine, TheHostBuildRefusesWithoutTouchingAnything) {
  auto held = state_->engine_setup.try_lock();  // a waiting refusal would never answer
  ASSERT_TRUE(held);
  EXPECT_EQ(invoke("setup_engine", "{}", handle(shell::calls::kHost)),
            error(R"("This action is unavailable in this application.")"));
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(fs::exists(data_home()));
}

}  // namespace
}  // namespace tavrin::engine
