#include "shell/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "fixtures/file_modes.h"
#include "fixtures/temp_dir.h"
#include "shell/foreign_listener.h"

namespace tavrin::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ForeignListener;
using testing::kNobody;
using testing::obey_file_modes;
using testing::TempDir;

constexpr std::string_view kIdentifier = "app.tavrin.test";

// Short (a socket path has at most 107 bytes) and unique among the tests' processes.
std::string unique_tag() {
  static int made = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++made);
}

// The two places a first instance listens: an abstract name (no runtime directory), or a
// socket file in the runtime directory's private folder.
struct Place {
  std::string name;
  std::optional<std::filesystem::path> runtime_dir;
};

InstanceAddress address_in(const Place& place, const std::string& tag) {
  return instance_address(kIdentifier, ::getuid(), tag, place.runtime_dir ? place.runtime_dir->c_str() : nullptr);
}

std::filesystem::path folder_of(const std::filesystem::path& runtime_dir) {
  return runtime_dir / std::string(kInstanceFolder);
}

// A later start on another thread while the main context serves the first's hand-overs.
// `plain`: the start obeys file modes even when the tests run as root.
InstanceClaim later_start(const InstanceAddress& address, const SecondStart& self, bool plain = false) {
  auto later = std::async(std::launch::async, [&] {
    if (plain) obey_file_modes();
    return claim_instance(address, self);
  });
  while (later.wait_for(0ms) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return later.get();
}

// Watches a first instance and records what it is handed.
std::shared_ptr<std::vector<SecondStart>> watch(InstanceClaim& claim,
                                                std::chrono::milliseconds read_limit = kHandOverTime) {
  auto received = std::make_shared<std::vector<SecondStart>>();
  watch_second_starts(
      std::move(std::get<FirstInstance>(claim)),
      [received](SecondStart start) { received->push_back(std::move(start)); }, read_limit);
  return received;
}

// Runs the main context until `done` holds.
template <class F>
bool main_loop_until(F done) {
  return eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

// Whether the other side has closed a connection that it never writes to (a reset when it
// left bytes unread).
bool closed_by_peer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether this process could take the abstract name now (it lets it go again).
bool abstract_name_is_free(const std::string& name) {
  const auto address = testing::abstract_address(name);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return ::bind(fd.get(), address.get(), address.length) == 0;
}

struct stat lstat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info;
}

// A socket bound at `path` and closed: what a crashed first instance leaves behind.
void leave_stale_socket(const std::filesystem::path& path) {
  const auto address = testing::path_address(path.string());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(fd.get(), address.get(), address.length), 0) << std::strerror(errno);
}

void link_to(const std::filesystem::path& target, const std::filesystem::path& at) {
  std::filesystem::create_symlink(target, at);
}

// The private folder in `runtime_dir`, made as a first start makes it.
std::filesystem::path private_folder_in(const std::filesystem::path& runtime_dir) {
  const std::filesystem::path folder = folder_of(runtime_dir);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0700));
  return folder;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Another user must be able to pass through to the folders the tests make for it.
  void SetUp() override { std::filesystem::permissions(runtime_.path(), std::filesystem::perms(0755)); }

  std::vector<Place> places() const {
    return {{"abstract name", std::nullopt}, {"runtime directory", runtime_.path()}};
  }

  // A connection of this user to the first instance at `place`, as a start makes one.
  platform::UniqueFd connect_to(const Place& place, const InstanceAddress& address) const {
    const auto at = place.runtime_dir
                        ? testing::path_address((folder_of(*place.runtime_dir) / address.file_name).string())
                        : testing::abstract_address(address.abstract_name);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), at.get(), at.length), 0) << std::strerror(errno);
    return fd;
  }

  TempDir runtime_;
  std::string tag_ = unique_tag();
};

TEST_F(SingleInstanceTest, NamesDifferByIdentifierUserAndTag) {
  EXPECT_EQ(instance_socket_name("app.tavrin.host", 1000), "tavrin-instance/app.tavrin.host/1000");
  EXPECT_EQ(instance_socket_name("app.tavrin.host", 1000, "t1"), "tavrin-instance/app.tavrin.host/1000/t1");
  EXPECT_NE(instance_socket_name("app.tavrin.host", 1000), instance_socket_name("app.tavrin.player", 1000));
  EXPECT_NE(instance_socket_name("app.tavrin.host", 1000), instance_socket_name("app.tavrin.host", 1001));
  EXPECT_EQ(instance_file_name("app.tavrin.host"), "app.tavrin.host.socket");
  EXPECT_EQ(instance_file_name("app.tavrin.host", "t1"), "app.tavrin.host.t1.socket");
  EXPECT_EQ(instance_file_name("a/b", "../c"), "a_b..._c.socket");

  struct Case {
    const char* runtime_dir;
    std::optional<std::filesystem::path> used;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"run/user/1000", std::nullopt},  // relative: not a runtime directory
      {"/run/user/1000", "/run/user/1000"},
  };
  for (const Case& c : cases) {
    const InstanceAddress address = instance_address("app.tavrin.host", 1000, "t1", c.runtime_dir);
    EXPECT_EQ(address.runtime_dir, c.used) << (c.runtime_dir ? c.runtime_dir : "unset");
    EXPECT_EQ(address.file_name, "app.tavrin.host.t1.socket");
    EXPECT_EQ(address.abstract_name, "tavrin-instance/app.tavrin.host/1000/t1");
  }
}

TEST_F(SingleInstanceTest, HandOverMessagesRoundTrip) {
  const SecondStart starts[] = {
      {{}, "/home/player"},
      {{"--gateway=1", "", "two words"}, "/"},
      {{"ünïcode"}, ""},
  };
  for (const SecondStart& start : starts) {
    SecondStart read;
    ASSERT_TRUE(decode_second_start(encode_second_start(start), read));
    EXPECT_EQ(read.args, start.args);
    EXPECT_EQ(read.working_dir, start.working_dir);
  }
  SecondStart ignored;
  EXPECT_FALSE(decode_second_start("", ignored));
  EXPECT_FALSE(decode_second_start(std::string_view("/home\0arg", 9), ignored));
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const InstanceAddress address = address_in(place, tag_);
    InstanceClaim first = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    const auto received = watch(first);

    const InstanceClaim result = later_start(address, {{"a", "b"}, "/tmp"});
    ASSERT_TRUE(std::holds_alternative<LaterInstance>(result));
    EXPECT_TRUE(std::get<LaterInstance>(result).handed_over);
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->front().args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(received->front().working_dir, "/tmp");
  }
}

TEST_F(SingleInstanceTest, ALaterStartEndsEvenWhenTheFirstDoesNotAnswer) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const InstanceAddress address = address_in(place, tag_);
    InstanceClaim first = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));  // never watched: nobody answers
    const auto started = std::chrono::steady_clock::now();
    const InstanceClaim later = claim_instance(address, {{"x"}, "/"});
    ASSERT_TRUE(std::holds_alternative<LaterInstance>(later));
    EXPECT_FALSE(std::get<LaterInstance>(later).handed_over);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

// After a crash the socket file stays behind; nobody listens on it.
TEST_F(SingleInstanceTest, TheNameIsFreeAgainOnceTheFirstHasGone) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const InstanceAddress address = address_in(place, tag_);
    {
      InstanceClaim first = claim_instance(address, {});
      ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    }
    if (place.runtime_dir) {
      EXPECT_TRUE(S_ISSOCK(lstat_of(folder_of(runtime_.path()) / address.file_name).st_mode));
    }
    InstanceClaim again = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(again));
    const auto received = watch(again);
    const InstanceClaim later = later_start(address, {{"after"}, "/"});
    ASSERT_TRUE(std::holds_alternative<LaterInstance>(later));
    EXPECT_TRUE(std::get<LaterInstance>(later).handed_over);
    EXPECT_EQ(received->size(), 1u);
  }
}

TEST_F(SingleInstanceTest, TheRuntimeDirectoryHoldsTheSocketInAFolderOnlyThisUserEnters) {
  // Made when missing; found too open, made private.
  for (const bool exists_open : {false, true}) {
    SCOPED_TRACE(exists_open ? "open folder" : "no folder");
    TempDir runtime;
    if (exists_open) {
      std::filesystem::create_directory(folder_of(runtime.path()));
      std::filesystem::permissions(folder_of(runtime.path()), std::filesystem::perms(0777));
    }
    const InstanceAddress address = address_in({"runtime directory", runtime.path()}, tag_);
    InstanceClaim first = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    const struct stat folder = lstat_of(folder_of(runtime.path()));
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_TRUE(S_ISSOCK(lstat_of(folder_of(runtime.path()) / address.file_name).st_mode));
    EXPECT_TRUE(abstract_name_is_free(address.abstract_name));
  }
}

// Made under a umask that takes the owner's own bits, the private folder (0300 under umask
// 0477, 0000 under 0777) was opened for reading before its mode was set: refused, so every
// start of the user fell back on the abstract name, which any local user may bind first.
TEST_F(SingleInstanceTest, ThePrivateFolderIsMadeWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0477}, mode_t{0777}}) {
    SCOPED_TRACE(mask == 0477 ? "umask 0477" : "umask 0777");
    TempDir runtime;
    const InstanceAddress address = address_in({"runtime directory", runtime.path()}, unique_tag());
    const mode_t before = ::umask(mask);
    InstanceClaim first = later_start(address, {}, true);  // by the file modes, as a user other than root
    ::umask(before);
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first)) << first.index();
    const struct stat folder = lstat_of(folder_of(runtime.path()));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(lstat_of(folder_of(runtime.path()) / address.file_name).st_mode));
    EXPECT_TRUE(abstract_name_is_free(address.abstract_name));
    // A later start finds it there.
    const auto received = watch(first);
    const InstanceClaim later = later_start(address, {{"later"}, "/"}, true);
    ASSERT_TRUE(std::holds_alternative<LaterInstance>(later)) << later.index();
    EXPECT_TRUE(std::get<LaterInstance>(later).handed_over);
    EXPECT_EQ(received->size(), 1u);
  }
}

TEST_F(SingleInstanceTest, WhateverLiesAtTheSocketFileIsReplacedNeverFollowed) {
  // A listener of this user elsewhere: a link to it must not lead a start to it.
  TempDir elsewhere;
  const std::filesystem::path other_socket = elsewhere.path() / "other.socket";
  InstanceClaim other = claim_instance(
      instance_address("app.tavrin.other", ::getuid(), tag_, elsewhere.path().c_str()), {});
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(other));
  const std::filesystem::path other_live = folder_of(elsewhere.path()) / instance_file_name("app.tavrin.other", tag_);
  const std::filesystem::path plain_file = elsewhere.path() / "plain";
  std::ofstream(plain_file) << "keep";

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> leave;
  };
  const Case cases[] = {
      {"stale socket", leave_stale_socket},
      {"regular file", [](const std::filesystem::path& at) { std::ofstream(at) << "junk"; }},
      {"link to a file", [&](const std::filesystem::path& at) { link_to(plain_file, at); }},
      {"link to a live socket", [&](const std::filesystem::path& at) { link_to(other_live, at); }},
      {"dangling link", [&](const std::filesystem::path& at) { link_to(elsewhere.path() / "none", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    const InstanceAddress address = address_in({"runtime directory", runtime.path()}, tag_);
    std::filesystem::create_directory(folder_of(runtime.path()));
    std::filesystem::permissions(folder_of(runtime.path()), std::filesystem::perms(0700));
    const std::filesystem::path at = folder_of(runtime.path()) / address.file_name;
    c.leave(at);
    const InstanceClaim claim = claim_instance(address, {{"secret"}, "/"});
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(claim));
    EXPECT_TRUE(S_ISSOCK(lstat_of(at).st_mode));
  }
  std::ifstream kept(plain_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "none"));
  EXPECT_TRUE(S_ISSOCK(lstat_of(other_live).st_mode));
}

// A folder that is not a real folder of this user could be another user's: the start uses
// the abstract name instead and leaves the folder alone.
TEST_F(SingleInstanceTest, AFolderThatIsNotThisUsersOwnIsNotUsed) {
  TempDir elsewhere;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"link to a folder", [&](const std::filesystem::path& at) { link_to(elsewhere.path(), at); }},
      {"regular file", [](const std::filesystem::path& at) { std::ofstream(at) << "junk"; }},
      {"another user's folder",
       [](const std::filesystem::path& at) {
         std::filesystem::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
         std::filesystem::permissions(at, std::filesystem::perms(0700));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir runtime;
    const InstanceAddress address = address_in({"runtime directory", runtime.path()}, unique_tag());
    c.make(folder_of(runtime.path()));
    const struct stat before = lstat_of(folder_of(runtime.path()));

    InstanceClaim first = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    EXPECT_FALSE(abstract_name_is_free(address.abstract_name));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    const struct stat after = lstat_of(folder_of(runtime.path()));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);

    // Starts of the same user still find each other there.
    const auto received = watch(first);
    const InstanceClaim later = later_start(address, {{"b"}, "/"});
    ASSERT_TRUE(std::holds_alternative<LaterInstance>(later));
    EXPECT_TRUE(std::get<LaterInstance>(later).handed_over);
    EXPECT_EQ(received->size(), 1u);
  }
}

// Another local user listens where this user's first instance would. A start must not hand
// its arguments to it, nor end for it: it runs as the first instance of its user.
TEST_F(SingleInstanceTest, AnotherUsersListenerIsNeverHandedAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another user needs root";
  struct Case {
    std::string name;
    bool runtime_dir;
    std::function<void(const std::filesystem::path& folder, const std::string& file)> prepare;
    std::vector<std::string> connections;  // what the stranger's listener sees
    bool listens_afterwards;               // whether this start holds a listener
    bool folder_made_private = false;
  };
  const Case cases[] = {
      // The abstract name is there for anyone to bind first: no name is left to this user
      // (any other abstract name could be taken the same way), so it runs without one. The
      // stranger sees a connection (its credentials are read from it) that carries nothing.
      {"abstract name taken", false, nullptr, {""}, false},
      // The folder is someone else's (the runtime directory let them make it): the start
      // does not go in, and takes the abstract name instead.
      {"folder of another user", true,
       [](const std::filesystem::path& folder, const std::string&) {
         std::filesystem::create_directory(folder);
         ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
         std::filesystem::permissions(folder, std::filesystem::perms(0700));
       },
       {},
       true},
      // The folder is this user's but was open to all, and a stranger left a listener in it:
      // the folder is made private and the stranger's socket replaced by this start's, as
      // is the lock file the stranger left (it could hold a lock on it for ever).
      {"stranger in an open folder of ours", true,
       [](const std::filesystem::path& folder, const std::string& file) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0777));
         std::ofstream(folder / (file + ".lock")) << "";
         ASSERT_EQ(::chown((folder / (file + ".lock")).c_str(), kNobody, kNobody), 0);
       },
       {""},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms(0755));
    const InstanceAddress address = address_in({"", c.runtime_dir ? std::optional(runtime.path()) : std::nullopt},
                                               unique_tag());
    const std::filesystem::path folder = folder_of(runtime.path());
    if (c.prepare) c.prepare(folder, address.file_name);
    ForeignListener stranger(c.runtime_dir ? testing::path_address((folder / address.file_name).string())
                                           : testing::abstract_address(address.abstract_name));
    ASSERT_TRUE(stranger.listening()) << stranger.error();

    InstanceClaim claim = claim_instance(address, {{"--some-arg", "secret-looking-arg"}, "/home/someone"});
    EXPECT_FALSE(std::holds_alternative<LaterInstance>(claim));
    EXPECT_EQ(std::holds_alternative<FirstInstance>(claim), c.listens_afterwards);
    EXPECT_EQ(std::holds_alternative<NoInstanceGuard>(claim), !c.listens_afterwards);
    EXPECT_EQ(stranger.connections(), c.connections);

    if (std::holds_alternative<FirstInstance>(claim)) {
      // The next start of this user comes to this one, and still not to the stranger.
      const auto received = watch(claim);
      const InstanceClaim later = later_start(address, {{"again"}, "/"});
      ASSERT_TRUE(std::holds_alternative<LaterInstance>(later));
      EXPECT_TRUE(std::get<LaterInstance>(later).handed_over);
      EXPECT_EQ(received->size(), 1u);
      EXPECT_EQ(stranger.connections(), std::vector<std::string>{});
    }
    if (c.folder_made_private) {
      EXPECT_EQ(lstat_of(folder).st_mode & 07777, 0700u);
      EXPECT_EQ(lstat_of(folder / (address.file_name + ".lock")).st_uid, ::geteuid());
    }
  }
}

// Starts at the same moment, a stale socket file among them: exactly one becomes the first
// and the others hand over to it.
TEST_F(SingleInstanceTest, StartsAtOnceMakeExactlyOneFirst) {
  constexpr int kStarts = 4;
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const InstanceAddress address = address_in(place, tag_);
    if (place.runtime_dir) {
      std::filesystem::create_directories(folder_of(runtime_.path()));
      std::filesystem::permissions(folder_of(runtime_.path()), std::filesystem::perms(0700));
      leave_stale_socket(folder_of(runtime_.path()) / address.file_name);
    }
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::vector<std::future<InstanceClaim>> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.push_back(std::async(std::launch::async, [&, i] {
        ready.wait();
        return claim_instance(address, {{std::to_string(i)}, "/"});
      }));
    }
    go.set_value();
    std::vector<std::optional<InstanceClaim>> results(kStarts);
    std::shared_ptr<std::vector<SecondStart>> received;
    int firsts = 0;
    for (int done = 0; done < kStarts;) {
      for (int i = 0; i < kStarts; ++i) {
        if (results[i] || starts[i].wait_for(0ms) != std::future_status::ready) continue;
        results[i] = starts[i].get();
        ++done;
        if (std::holds_alternative<FirstInstance>(*results[i])) {
          ++firsts;
          received = watch(*results[i]);  // serve the others as soon as there is a first
        }
      }
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(firsts, 1);
    for (const auto& result : results) {
      if (!std::holds_alternative<FirstInstance>(*result)) {
        ASSERT_TRUE(std::holds_alternative<LaterInstance>(*result));
        EXPECT_TRUE(std::get<LaterInstance>(*result).handed_over);
      }
    }
    ASSERT_TRUE(received);
    EXPECT_TRUE(testing::eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      return received->size() == kStarts - 1;
    }));
  }
}

// A peer of this user that connects and then stalls must not stop the running instance: its
// window keeps being served, and so does the next start, while the peer hangs on.
TEST_F(SingleInstanceTest, APeerThatStallsHoldsUpNeitherTheWindowNorTheNextStart) {
  struct Case {
    std::string name;
    std::string bytes;      // what the peer sends
    bool ends_its_side;     // whether it then shuts its side, as a start does
    bool dropped_at_once;   // whether the running instance closes it without waiting
  };
  const Case cases[] = {
      {"sends nothing", "", false, false},
      {"an unfinished hand-over", std::string("/home\0arg", 9), false, false},
      {"more than a hand-over holds", std::string(64 * 1024 + 1, 'a'), false, true},
      {"a hand-over whose last part is not ended", std::string("/home\0arg", 9), true, true},
  };
  for (const Place& place : places()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(place.name + ": " + c.name);
      const InstanceAddress address = address_in(place, unique_tag());
      InstanceClaim first = claim_instance(address, {});
      ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
      // Peers get all the time a loaded machine could need: none is dropped for its time here.
      const auto received = watch(first, std::chrono::duration_cast<std::chrono::milliseconds>(testing::kPatience));

      platform::UniqueFd peer = connect_to(place, address);
      ASSERT_EQ(::send(peer.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
      if (c.ends_its_side) ::shutdown(peer.get(), SHUT_WR);

      // What the window lives on: the main loop goes on to its idle work.
      bool idle_ran = false;
      g_idle_add(
          [](gpointer ran) -> gboolean {
            *static_cast<bool*>(ran) = true;
            return G_SOURCE_REMOVE;
          },
          &idle_ran);
      ASSERT_TRUE(main_loop_until([&] { return idle_ran; }));
      if (!c.dropped_at_once) {
        EXPECT_FALSE(closed_by_peer(peer.get())) << "the peer was waited for";
      }

      const InstanceClaim later = later_start(address, {{"next"}, "/"});
      ASSERT_TRUE(std::holds_alternative<LaterInstance>(later));
      EXPECT_TRUE(std::get<LaterInstance>(later).handed_over);
      ASSERT_EQ(received->size(), 1u);
      EXPECT_EQ(received->front().args, std::vector<std::string>{"next"});

      if (c.dropped_at_once) {
        EXPECT_TRUE(main_loop_until([&] { return closed_by_peer(peer.get()); }));
      } else {
        EXPECT_FALSE(closed_by_peer(peer.get())) << "the peer was waited for";
      }
      EXPECT_EQ(received->size(), 1u);
    }
  }
}

TEST_F(SingleInstanceTest, APeerThatNeverEndsItsHandOverIsDroppedOnceItsTimeHasPassed) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const InstanceAddress address = address_in(place, unique_tag());
    InstanceClaim first = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
    const auto received = watch(first, 10ms);
    platform::UniqueFd peer = connect_to(place, address);
    EXPECT_TRUE(main_loop_until([&] { return closed_by_peer(peer.get()); }));
    EXPECT_TRUE(received->empty());
  }
}

// The running instance ends while a later start hands over to it (a crash, a close at that
// moment): the name is free again, and the later start takes it instead of ending with no
// window at all.
TEST_F(SingleInstanceTest, AHolderThatEndsDuringTheHandOverLeavesTheNameToTheLaterStart) {
  struct Case {
    std::string name;
    bool takes_the_connection;  // whether it ends after reading the hand-over, or before
  };
  const Case cases[] = {{"before taking the connection", false}, {"after reading the hand-over", true}};
  for (const Place& place : places()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(place.name + ": " + c.name);
      const InstanceAddress address = address_in(place, unique_tag());
      InstanceClaim holder = claim_instance(address, {});
      ASSERT_TRUE(std::holds_alternative<FirstInstance>(holder));
      platform::UniqueFd& listener = std::get<FirstInstance>(holder).listener;

      auto ending = std::async(std::launch::async, [&] {
        pollfd waiting{listener.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(testing::kPatience).count())), 1);
        platform::UniqueFd peer;
        if (c.takes_the_connection) {
          peer.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
          ASSERT_TRUE(peer) << std::strerror(errno);
          char buffer[256];
          while (::recv(peer.get(), buffer, sizeof buffer, 0) > 0) {
          }
        }
        // As the process ends: its listener is closed, then the connection it was serving.
        listener = platform::UniqueFd();
        peer = platform::UniqueFd();
      });
      InstanceClaim later = claim_instance(address, {{"late"}, "/"});
      ending.get();
      ASSERT_TRUE(std::holds_alternative<FirstInstance>(later)) << later.index();

      // It holds the name now: the next start comes to it.
      const auto received = watch(later);
      const InstanceClaim next = later_start(address, {{"next"}, "/"});
      ASSERT_TRUE(std::holds_alternative<LaterInstance>(next));
      EXPECT_TRUE(std::get<LaterInstance>(next).handed_over);
      EXPECT_EQ(received->size(), 1u);
    }
  }
}

// A socket in the private folder whose mode shuts this user out (left by a start under a
// strict umask, or by another user before the folder was private) does not leave every
// later start without a guard.
TEST_F(SingleInstanceTest, ASocketThatRefusesThisUserIsOpenedToItOrReplaced) {
  struct Case {
    std::string name;
    bool running;        // whether a first instance listens on it
    bool another_user;   // whether it is another user's
  };
  const Case cases[] = {
      {"a stale socket of this user", false, false},
      {"a running instance's socket", true, false},
      {"another user's stale socket", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_user && ::geteuid() != 0) continue;  // making another user's file needs root
    TempDir runtime;
    const Place place{"runtime directory", runtime.path()};
    const InstanceAddress address = address_in(place, unique_tag());
    const std::filesystem::path at = private_folder_in(runtime.path()) / address.file_name;
    std::optional<InstanceClaim> running;
    std::shared_ptr<std::vector<SecondStart>> received;
    if (c.running) {
      running = claim_instance(address, {});
      ASSERT_TRUE(std::holds_alternative<FirstInstance>(*running));
      received = watch(*running);
    } else {
      leave_stale_socket(at);
    }
    if (c.another_user) {
      ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::chmod(at.c_str(), c.another_user ? 0755 : 0), 0) << std::strerror(errno);

    InstanceClaim claim = later_start(address, {{"refused"}, "/"}, true);
    if (c.running) {
      ASSERT_TRUE(std::holds_alternative<LaterInstance>(claim)) << claim.index();
      EXPECT_TRUE(std::get<LaterInstance>(claim).handed_over);
      EXPECT_EQ(received->size(), 1u);
    } else {
      ASSERT_TRUE(std::holds_alternative<FirstInstance>(claim)) << claim.index();
      EXPECT_TRUE(abstract_name_is_free(address.abstract_name));
      EXPECT_EQ(lstat_of(at).st_uid, ::geteuid());
      received = watch(claim);
      const InstanceClaim next = later_start(address, {{"next"}, "/"}, true);
      ASSERT_TRUE(std::holds_alternative<LaterInstance>(next));
      EXPECT_TRUE(std::get<LaterInstance>(next).handed_over);
      EXPECT_EQ(received->size(), 1u);
    }
  }
}

// A folder of the user's at the socket's or the lock's name may hold the user's files: it is
// left as it is, and the starts meet at the abstract name instead of each running unguarded.
TEST_F(SingleInstanceTest, AFolderAtTheSocketsOrTheLocksNameLeavesTheStartsTheAbstractName) {
  struct Case {
    std::string name;
    std::string suffix;  // after the socket's file name
    bool holds_a_file;
  };
  const Case cases[] = {
      {"empty folder at the socket's name", "", false},
      {"folder with a file at the socket's name", "", true},
      {"empty folder at the lock's name", ".lock", false},
      {"folder with a file at the lock's name", ".lock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    const InstanceAddress address = address_in({"runtime directory", runtime.path()}, unique_tag());
    const std::filesystem::path at = private_folder_in(runtime.path()) / (address.file_name + c.suffix);
    std::filesystem::create_directory(at);
    if (c.holds_a_file) std::ofstream(at / "kept") << "kept";

    InstanceClaim first = claim_instance(address, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first)) << first.index();
    EXPECT_FALSE(abstract_name_is_free(address.abstract_name));
    const auto received = watch(first);
    const InstanceClaim later = later_start(address, {{"b"}, "/"});
    ASSERT_TRUE(std::holds_alternative<LaterInstance>(later)) << later.index();
    EXPECT_TRUE(std::get<LaterInstance>(later).handed_over);
    EXPECT_EQ(received->size(), 1u);

    EXPECT_TRUE(std::filesystem::is_directory(at));
    EXPECT_EQ(std::filesystem::exists(at / "kept"), c.holds_a_file);
  }
}

}  // namespace
}  // namespace tavrin::shell
