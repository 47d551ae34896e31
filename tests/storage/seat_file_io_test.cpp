/*
 * Tests the seat file primitives. has_seat_file_extension judges a path by its text alone.
 * read_seat_file follows links and reads at most 16384 bytes, refusing anything larger or not a
 * regular file with one fixed message, and giving the platform's error text otherwise.
 * create_seat_file only ever makes a new file and removes it again if the write fails. Each
 * fixture test runs in a fresh home from TempHome, and errors are compared as exact strings, so a
 * changed message in the code under test must be changed here too.
 */
#include "storage/seat_file_io.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "storage/temp_home.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

// read_seat_file gives this one message for an oversize file, a directory, a FIFO and a file that
// outgrows its reported size, so these causes cannot be told apart by the text.
constexpr const char* too_large = "This seat file is too large or is not a regular file.";

// Expected system messages come from the same platform helper, so the tests match whatever wording
// it gives for an errno.
std::string os_text(int error) { return platform::os_error_text(error); }

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SeatFileExtension, OnlyTheExactLowerCaseExtensionCounts) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // The rows show that a trailing "/" or "/." is ignored but a trailing ".." is not. A name whose
  // only dot is its first character has no extension. Case matters, and the suffix must end the
  // name.
  const Case cases[] = {
      {"seat.tavrin-seat", true},
      {"/home/player/My Seat.tavrin-seat", true},
      {"a.b.tavrin-seat", true},
      {"dir/seat.tavrin-seat/", true},
      {"dir/seat.tavrin-seat/.", true},
      {".tavrin-seat", false},  // the only dot is the first character
      {"dir/.tavrin-seat", false},
      {"seat.TAVRIN-SEAT", false},
      {"seat.Tavrin-Seat", false},
      {"seat.json", false},
      {"seat.tavrin-seat.json", false},
      {"tavrin-seat", false},
      {"seat.", false},
      {"..", false},
      {"dir/x.tavrin-seat/..", false},
      {".", false},
      {"", false},
  };
  // Streaming the path into the failure message makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(has_seat_file_extension(c.path), c.accepted) << c.path;
}

class SeatFileIo : public testing::TempHome {
 protected:
  std::string path(const char* name) const { return (root() / name).string(); }
};

// Filling the file with spaces makes the content irrelevant: 16384 bytes is read whole, while
// 16385 is refused on size alone.
TEST_F(SeatFileIo, ReadsUpToTheLimitAndRefusesOneByteMore) {
  write_file(path("full.tavrin-seat"), std::string(16384, ' '));
  auto full = read_seat_file(path("full.tavrin-seat"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 16384u);

  write_file(path("over.tavrin-seat"), std::string(16385, ' '));
  auto over = read_seat_file(path("over.tavrin-seat"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), too_large);
}

TEST_F(SeatFileIo, RefusesWhatIsNotARegularFile) {
  fs::create_directory(path("folder.tavrin-seat"));
  // Opening a FIFO for reading blocks until a writer appears, so the test only finishes if the
  // type is rejected without waiting on it.
  ASSERT_EQ(::mkfifo(path("pipe.tavrin-seat").c_str(), 0600), 0);
  for (const char* name : {"folder.tavrin-seat", "pipe.tavrin-seat"}) {
    auto read = read_seat_file(path(name));
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), too_large) << name;
  }
}

// The extension is judged on the name given, not on the link's target, so a link to real.json is
// accepted and read as its target.
TEST_F(SeatFileIo, FollowsLinksAndReportsSystemErrors) {
  write_file(path("real.json"), "{}");
  fs::create_symlink(path("real.json"), path("link.tavrin-seat"));
  auto linked = read_seat_file(path("link.tavrin-seat"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "{}");

  fs::create_symlink(path("nowhere"), path("dangling.tavrin-seat"));
  // A dangling link and a missing file both give the ENOENT text, because the link is followed
  // before the file is opened.
  for (const char* name : {"dangling.tavrin-seat", "missing.tavrin-seat"}) {
    auto read = read_seat_file(path(name));
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), os_text(ENOENT)) << name;
  }
}

TEST_F(SeatFileIo, ANulByteInThePathNamesNoFile) {
  // The name up to the NUL exists but lacks the extension: neither side may reach it.
  write_file(path("plain"), "{}");
  using namespace std::string_literals;
  // The s suffix is needed because a plain char literal would stop at the NUL. The std::string
  // keeps the bytes after it, so the extension check passes on the full text.
  const std::string hidden = path("plain") + "\0.tavrin-seat"s;
  ASSERT_TRUE(has_seat_file_extension(hidden));

  auto read = read_seat_file(hidden);
  ASSERT_FALSE(read);
  // The read is refused with its own message rather than letting the system see only the part
  // before the NUL.
  EXPECT_EQ(read.error(), "file name contained an unexpected NUL byte");

  const std::string fresh = path("fresh") + "\0.tavrin-seat"s;
  auto created = create_seat_file(fresh, "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "file name contained an unexpected NUL byte");
  // Checks that create_seat_file made no file under the name cut short at the NUL.
  EXPECT_FALSE(fs::exists(path("fresh")));
}

TEST_F(SeatFileIo, AFileLongerThanItsReportedSizeIsNotReadWithoutBound) {
  // Files under /proc report a size of 0 yet yield far more: the same situation as a seat file
  // that grows between the size check and the read.
  fs::create_symlink("/proc/self/smaps", path("growing.tavrin-seat"));
  // The size check alone would pass this file at 0 bytes, so the refusal comes from bounding the
  // read itself.
  auto read = read_seat_file(path("growing.tavrin-seat"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), too_large);
}

TEST_F(SeatFileIo, CreatesANewFileAndNeverReplacesOne) {
  ASSERT_TRUE(create_seat_file(path("new.tavrin-seat"), "{\n  \"format\": 1\n}"));
  EXPECT_EQ(slurp(path("new.tavrin-seat")), "{\n  \"format\": 1\n}");

  // A second create on the same name fails, and the slurp after it shows the first content
  // untouched.
  auto again = create_seat_file(path("new.tavrin-seat"), "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That seat file already exists. Choose a new file name.");
  EXPECT_EQ(slurp(path("new.tavrin-seat")), "{\n  \"format\": 1\n}");

  // A missing parent folder is reported with the system's ENOENT text, not created.
  auto no_folder = create_seat_file(path("absent/new.tavrin-seat"), "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), os_text(ENOENT));
}

TEST_F(SeatFileIo, AFailedWriteRemovesTheFileItCreated) {
  // A file-size limit below the content makes the write fail half-way; it applies to the
  // whole process, so the export runs in a child.
  const std::string target = path("big.tavrin-seat");
  // The child cannot make assertions the parent sees, so it sends its result back as text through
  // this pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The 100-byte file-size limit applies to the whole process, so it is set only in the child and
  // the parent can still create files later.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // With SIGXFSZ ignored, writing 5000 bytes past the 100-byte limit fails with EFBIG instead of
    // killing the child; _exit then skips the test framework's teardown in the child.
    auto created = create_seat_file(target, std::string(5000, 'x'));
    std::string message = created ? "success" : created.error();
    (void)!::write(report[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string message;
  char chunk[256];
  // Reads until end of file. That arrives once the child exits, because the parent closed its own
  // write end first.
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) message.append(chunk, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(message, os_text(EFBIG));
  // The half-written file must be gone, so the retry in the parent under no limit can claim the
  // name again.
  EXPECT_FALSE(fs::exists(target));
  // The name is free again.
  EXPECT_TRUE(create_seat_file(target, "x"));
}

}  // namespace
}  // namespace tavrin::storage
