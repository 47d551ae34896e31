// Crafted engine archives: refused before anything is written (what each would have cost
// is in its description); and their honest neighbours, which still install.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_folders.h"
#include "engine/crafted_zip.h"
#include "engine/engine_archive.h"
#include "engine/engine_extraction.h"
#include "engine/engine_ready.h"
#include "engine/engine_stand_in.h"
#include "fixtures/param_names.h"
#include "fixtures/temp_dir.h"
#include "fixtures/zip_writer.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using namespace tavrin::engine::testing;
using tavrin::testing::make_zip;
using tavrin::testing::ZipEntry;

const std::string kDigest(64, 'a');
constexpr std::size_t kMiB = 1024 * 1024;

constexpr std::string_view kProgram = "#!/bin/sh\nexit 0\n";

std::vector<ZipEntry> engine_entries() {
  return {{"Moonlight.exe", std::string(kProgram)}, {"portable.dat", "", false}, {"lib/", ""},
          {"lib\\Qt.dll", std::string(100000, 'q')}};
}

// The engine's entries followed by `extra`.
std::string engine_with(std::vector<ZipEntry> extra) {
  auto entries = engine_entries();
  entries.insert(entries.end(), extra.begin(), extra.end());
  return make_zip(entries);
}

// The engine's entries and `count` small stored files more.
std::string engine_with_files(std::size_t count, std::size_t size) {
  auto entries = engine_entries();
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "lib/f%05zu.dll", i);
    entries.push_back({name, std::string(size, static_cast<char>('a' + i % 26)), false});
  }
  return make_zip(entries);
}

// The engine's entries, a 4 MiB deflate stream (entry 4) and 15 entries more that all
// describe that stream.
std::string one_stream_for_sixteen_entries() {
  std::vector<ZipEntry> extra{{"big.bin", std::string(4 * kMiB, '\0')}};
  for (int i = 1; i <= 15; ++i) extra.push_back({"copy" + std::to_string(100 + i) + ".bin", "x", false});
  std::string archive = engine_with(extra);
  for (std::size_t index = 5; index < 20; ++index) archive = sharing_data(archive, index, 4);
  return archive;
}

// A stored entry whose content is a whole local header and its deflated data, which the
// last entry describes: its header lies inside the other entry's data.
std::string header_inside_another_entry() {
  const std::string inner = make_zip({{"inner.bin", std::string(4 * kMiB, 'i')}});
  const std::size_t inner_entry = directory_entries(inner).at(0);
  const std::size_t inner_end = kLocalHeaderSize + read_le(inner, 26, 2) + read_le(inner, 28, 2) +
                                read_le(inner, inner_entry + kEntryCompressedSize, 4);
  std::string archive = engine_with({{"outer.bin", inner.substr(0, inner_end), false}, {"nested.bin", "x", false}});
  const auto entries = directory_entries(archive);
  const std::size_t outer_header = read_le(archive, entries.at(4) + kEntryHeaderOffset, 4);
  const std::size_t outer_data = outer_header + kLocalHeaderSize + read_le(archive, outer_header + 26, 2) +
                                 read_le(archive, outer_header + 28, 2);
  for (std::size_t field : {kEntryMethod, kEntryCrc, kEntryCompressedSize, kEntrySize}) {
    const std::size_t width = field == kEntryMethod ? 2 : 4;
    write_le(archive, entries.at(5) + field, width, read_le(inner, inner_entry + field, width));
  }
  write_le(archive, entries.at(5) + kEntryHeaderOffset, 4, outer_data);
  return archive;
}

// The last entry's compressed data said to reach past the start of the central directory.
std::string data_into_the_directory() {
  std::string archive = engine_with({{"last.bin", "last", false}});
  const auto entries = directory_entries(archive);
  write_le(archive, entries.back() + kEntryCompressedSize, 4, 4 + 64);
  write_le(archive, entries.back() + kEntrySize, 4, 4 + 64);
  return archive;
}

struct Crafted {
  std::string what;
  std::function<std::string()> archive;
  std::string message;
};

void PrintTo(const Crafted& crafted, std::ostream* out) { *out << tavrin::testing::quoted(crafted.what); }

const std::string kInvalidPath(kInvalidArchivePathMessage);
const std::string kInconsistent = "Zip archive inconsistent";
const std::string kTooLarge(kDownloadTooLargeMessage);
const std::string kTooManyEntries(kTooManyEntriesMessage);

// `depth` folders nested in one another: "top/d/d/.../d", without a trailing separator.
std::string chain(const std::string& top, std::size_t depth) {
  std::string name = top;
  for (std::size_t level = 1; level < depth; ++level) name += "/d";
  return name;
}

// The engine's entries and `chains` folder entries, each a chain of `depth` new folders:
// `chains` times `depth` folders in all.
std::string engine_with_chains(std::size_t chains, std::size_t depth) {
  std::vector<ZipEntry> extra;
  for (std::size_t i = 0; i < chains; ++i) extra.push_back({chain("c" + std::to_string(i), depth) + "/", "", false});
  return engine_with(extra);
}

// The engine's entries (whose lib is one folder) and folder entries that make `folders`
// folders in all with it: chains as deep as the limit allows, and one shorter chain for
// the rest.
std::string engine_with_folders(std::size_t folders) {
  std::vector<ZipEntry> extra;
  for (std::size_t left = folders - 1, i = 0; left > 0; ++i) {
    const std::size_t depth = std::min(left, kMaxFolderDepth);
    extra.push_back({chain("c" + std::to_string(i), depth) + "/", "", false});
    left -= depth;
  }
  return engine_with(extra);
}

class ArchiveFolder : public ::testing::Test {
 protected:
  fs::path parent() const { return dir_.path() / "data"; }
  fs::path engine_dir() const { return parent() / "Moonlight-6.2.0"; }
  bool parent_is_empty() const { return fs::is_empty(parent()); }

 private:
  tavrin::testing::TempDir dir_;
};

class CraftedArchive : public ArchiveFolder, public ::testing::WithParamInterface<Crafted> {};

TEST_P(CraftedArchive, IsRefusedAndLeavesNothing) {
  const std::string archive = GetParam().archive();
  auto outcome = extract_engine_archive(engine_dir(), archive, kDigest);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), GetParam().message);
  EXPECT_TRUE(parent_is_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CraftedArchive,
    ::testing::Values(
        // The reader read the 8,000-entry directory again for each record: minutes.
        Crafted{"1.1 MB, 2,978 end records in its comment that describe its directory",
                [] { return with_fake_end_records(engine_with_files(8000, 30), 2978, true); }, kInvalidPath},
        // The reader set up a table of 65,535 entries for each record: seconds.
        Crafted{"1.1 MB, 2,978 end records in its comment that lead nowhere but claim 65,535 entries",
                [] { return with_fake_end_records(engine_with_files(8000, 30), 2978, false); }, kInvalidPath},
        Crafted{"65,536 entries", [] { return archive_of(65536); }, kTooManyEntries},
        // It was refused as a download too large, which a 1 kB archive is not.
        Crafted{"1 kB, a zip64 end record counting 1,000,000 entries",
                [] { return with_zip64_count(engine_with({}), 1000000); }, kTooManyEntries},
        // Chains thousands of folders deep took memory and time with the square of their
        // depth, and their removal a descriptor per level.
        Crafted{"a folder entry 33 folders deep", [] { return engine_with({{chain("a", 33) + "/", ""}}); }, kTooLarge},
        Crafted{"a file in a folder 33 folders deep",
                [] { return engine_with({{chain("a", 33) + "\\file.txt", "x"}}); }, kTooLarge},
        // 2,000 chains of 100 made 202,004 folders and 816 MB of disk from 1 MB.
        Crafted{"2,048 chains of 32 folders: 65,537 folders with lib",
                [] { return engine_with_chains(2048, 32); }, kTooLarge},
        Crafted{"65,536 folders with lib, one over the limit: 2,047 chains of 32 and one of 31",
                [] { return engine_with_folders(65536); }, kTooLarge},
        Crafted{"an end record counting one entry more than its directory holds",
                [] {
                  std::string archive = engine_with({});
                  const Layout layout = layout_of(archive);
                  for (std::size_t count : {layout.end + 8, layout.end + 10}) write_le(archive, count, 2, 5);
                  return archive;
                },
                kInconsistent},
        // Each entry wrote the 4 MiB stream once more.
        Crafted{"16 entries sharing one deflate stream", one_stream_for_sixteen_entries, kInconsistent},
        Crafted{"a local header inside another entry's data", header_inside_another_entry, kInconsistent},
        Crafted{"data running into the central directory", data_into_the_directory, kInconsistent},
        Crafted{"a zip64 extra field without the offset it marks",
                [] { return with_zip64_extra(engine_with({{"wide.bin", "wide"}}), 4, false); }, kInconsistent},
        Crafted{"80 MiB of zeros from an archive of 80 kB",
                [] { return engine_with({{"zeros.bin", std::string(80 * kMiB, '\0')}}); }, kTooLarge},
        Crafted{"an entry declaring 4 GiB",
                [] { return with_declared_size(engine_with({{"huge.bin", "small"}}), 4, 0xfffffff0); }, kTooLarge},
        // The reader inflated all of it; the file held 4 MiB.
        Crafted{"an entry declaring 17 bytes that inflates to 4 MiB",
                [] { return with_declared_size(engine_with({{"big.bin", std::string(4 * kMiB, 'b')}}), 4, 17); },
                kInconsistent},
        // Moonlight.exe was written empty and the engine counted as installed for good: the
        // reader hands back nothing for an entry that stores nothing, and checks nothing.
        Crafted{"Moonlight.exe storing nothing, stored, with its size and CRC-32 declared",
                [] { return with_nothing_stored(engine_with({}), 0, ZIP_CM_STORE); }, kInconsistent},
        Crafted{"Moonlight.exe storing nothing, deflated, with its size and CRC-32 declared",
                [] { return with_nothing_stored(engine_with({}), 0, ZIP_CM_DEFLATE); }, kInconsistent},
        // Moonlight.exe was written with its first half: the reader takes a whole deflate
        // stream for the whole entry.
        Crafted{"Moonlight.exe a deflate stream ending at half the size it declares",
                [] { return with_declared_size(engine_with({}), 0, 2 * kProgram.size()); }, kInconsistent},
        Crafted{"an empty file declaring the CRC-32 of something",
                [] { return with_declared_size_and_crc(engine_with({}), 1, 0, 0x12345678); }, kInconsistent},
        Crafted{"a folder declaring bytes it does not store",
                [] {
                  return with_nothing_stored(with_declared_size_and_crc(engine_with({}), 2, 10, 0x12345678), 2,
                                             ZIP_CM_STORE);
                },
                kInconsistent},
        // The last of two entries of one place won.
        Crafted{"Moonlight.exe twice",
                [] { return renamed(engine_with({{"Moonlight.exX", "other"}}), "Moonlight.exX", "Moonlight.exe"); },
                kInvalidPath},
        Crafted{"a\\b and a/b", [] { return engine_with({{"a\\b", "1"}, {"a/b", "2"}}); }, kInvalidPath},
        Crafted{"./x and x", [] { return engine_with({{"./x", "1"}, {"x", "2"}}); }, kInvalidPath},
        Crafted{"a/../x and x", [] { return engine_with({{"a/../x", "1"}, {"x", "2"}}); }, kInvalidPath},
        Crafted{"lib//Qt.dll beside lib\\Qt.dll", [] { return engine_with({{"lib//Qt.dll", "1"}}); }, kInvalidPath},
        Crafted{"Moonlight.exe and MOONLIGHT.EXE", [] { return engine_with({{"MOONLIGHT.EXE", "1"}}); }, kInvalidPath},
        Crafted{"x and X", [] { return engine_with({{"x", "1"}, {"X", "2"}}); }, kInvalidPath},
        Crafted{"folder lib/ twice, as lib\\", [] { return engine_with({{"lib\\", ""}}); }, kInvalidPath},
        Crafted{"folder d/ and file d", [] { return engine_with({{"d/", ""}, {"d", "1"}}); }, kInvalidPath}),
    tavrin::testing::param_namer([](const Crafted& crafted) { return crafted.what; }));

using HonestArchive = ArchiveFolder;

TEST_F(HonestArchive, NamesThatOnlyLookAlikeInstall) {
  ASSERT_TRUE(extract_engine_archive(engine_dir(), engine_with({{"a/b", "1"}, {"a/c", "2"}, {"ab", "3"}, {"a.b", "4"}}),
                                     kDigest));
  EXPECT_EQ(read_file(engine_dir() / "a" / "b"), "1");
  EXPECT_EQ(read_file(engine_dir() / "a" / "c"), "2");
  EXPECT_EQ(read_file(engine_dir() / "ab"), "3");
  EXPECT_EQ(read_file(engine_dir() / "a.b"), "4");
}

TEST_F(HonestArchive, FoldersUpToTheLimitsInstall) {
  // 32 levels, named by a folder entry, by a file's path and by both; and a name of more
  // components that comes back up to 32.
  ASSERT_TRUE(extract_engine_archive(engine_dir(),
                                     engine_with({{chain("a", 32) + "/", ""},
                                                  {chain("b", 32) + "/file.txt", "b"},
                                                  {chain("a", 32) + "/f", "a"},
                                                  {chain("e", 32) + "/x/y/../../", ""}}),
                                     kDigest));
  EXPECT_EQ(read_file(engine_dir() / (chain("b", 32) + "/file.txt")), "b");
  EXPECT_EQ(read_file(engine_dir() / (chain("a", 32) + "/f")), "a");
  EXPECT_TRUE(fs::is_directory(engine_dir() / chain("e", 32)));
}

TEST_F(HonestArchive, SizesAndOffsetsInAZip64ExtraFieldAreRead) {
  const std::string wide = with_zip64_extra(engine_with({{"wide.bin", std::string(5000, 'w')}}), 4);
  ASSERT_TRUE(extract_engine_archive(engine_dir(), wide, kDigest));
  EXPECT_EQ(read_file(engine_dir() / "wide.bin"), std::string(5000, 'w'));
}

TEST_F(HonestArchive, TheBudgetIsAtLeastTheLargestDownload) {
  // A small archive of zeros: the budget is the largest download, not eight times 64 kB.
  auto entries = [](std::size_t zeros) {
    return make_zip(
        {{"Moonlight.exe", "#!/bin/sh\n"}, {"portable.dat", "", false}, {"zeros.bin", std::string(zeros, '\0')}});
  };
  const std::size_t others = std::string_view("#!/bin/sh\n").size();
  ASSERT_TRUE(extract_engine_archive(engine_dir(), entries(kMaxArchiveBytes - others), kDigest));
  EXPECT_EQ(fs::file_size(engine_dir() / "zeros.bin"), kMaxArchiveBytes - others);
  fs::remove_all(parent());

  auto over = extract_engine_archive(engine_dir(), entries(kMaxArchiveBytes - others + 1), kDigest);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kDownloadTooLargeMessage);
  EXPECT_TRUE(parent_is_empty());
}

TEST(ParameterizedCases, AreNamedAndPrintedReadably) { tavrin::testing::expect_readable_parameterized_cases(); }

}  // namespace
}  // namespace tavrin::engine
