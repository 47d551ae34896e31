// Setting up a gaming PC: the writer of the gateway's protected files, its check, and the
// installed set-up command driven as an owner would (standard input, a terminal).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/background_program.h"
#include "fixtures/eventually.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/run_program.h"
#include "fixtures/streaming_host.h"
#include "gateway/host_files.h"
#include "gateway/host_setup.h"
#include "platform/data_protection.h"
#include "gateway_process.h"
#include "gateway_test_support.h"
#include "storage/file_io.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;
using ::tavrin::testing::BackgroundProgram;
using ::tavrin::testing::kPatience;
using ::tavrin::testing::ProgramOutput;
using ::tavrin::testing::run_program;
using ::tavrin::testing::write_protected_file;
using testing::GatewayProcess;

// Secrets that no output may show: long enough that a chance match cannot happen.
constexpr const char* kKey = "host-key-7f3a9c1e5b";
constexpr const char* kUser = "sunshine-user-4d2b";
constexpr const char* kPassword = "sunshine-pass-8e6f";
constexpr std::uint16_t kPort = 40000;

std::string credentials_json() {
  return std::string(R"({"password":")") + kPassword + R"(","username":")" + kUser + R"("})";
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void expect_no_secret(const std::string& output) {
  for (const char* secret : {kKey, kUser, kPassword}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " shown in:\n" << output;
  }
}

// The folder's entries by name: no temporary sibling may be left behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HostSetup : public GatewayProcess {
 protected:
  fs::path key_file() const { return host_folder() / kHostKeyFileName; }
  fs::path credentials_file(std::uint16_t port = kPort) const {
    return host_folder() / sunshine_credentials_file_name(port);
  }

  ProgramOutput setup(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program(TAVRIN_SETUP_EXECUTABLE, args, environment(), input);
  }
  static std::string lines(const std::string& key, const std::string& user, const std::string& password) {
    return key + "\n" + user + "\n" + password + "\n";
  }

  void expect_readable_by_the_gateway(std::uint16_t port, const std::string& key = kKey) {
    auto secrets = read_host_secrets(host_folder(), port);
    ASSERT_TRUE(secrets) << secrets.error();
    EXPECT_EQ(*secrets->host_key, key);
    EXPECT_EQ(*secrets->sunshine, (records::SunshineCredentials{kUser, kPassword}));
  }
};

TEST_F(HostSetup, WritesBothFilesForTheGatewayIntoANewFolder) {
  auto written = write_host_files(host_folder(), kKey, credentials_json(), kPort, ExistingHostFiles::keep);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->host_key.path, key_file());
  EXPECT_EQ(written->credentials.path, credentials_file());
  EXPECT_FALSE(written->host_key.unchanged);
  EXPECT_FALSE(written->credentials.unchanged);
  expect_readable_by_the_gateway(kPort);
  // The folder is the user's alone, and so are the files; nothing else is left there.
  EXPECT_EQ(mode_of(host_folder()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(credentials_file()), 0600u);
  EXPECT_EQ(entries(host_folder()), (std::vector<std::string>{"pairing-host.dpapi", "sunshine-pairing-40000.dpapi"}));
  // Nothing plain is stored.
  for (const fs::path& file : {key_file(), credentials_file()}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_no_secret(bytes);
  }
  // The default port's credentials file has its own name; the key is shared by the ports.
  written = write_host_files(host_folder(), kKey, credentials_json(), kDefaultPort, ExistingHostFiles::keep);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->host_key.unchanged);
  EXPECT_EQ(written->credentials.path, host_folder() / "sunshine-pairing.dpapi");
  expect_readable_by_the_gateway(kDefaultPort);
}

TEST_F(HostSetup, RefusesBadInputBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::string key;
    std::string credentials;
    std::string message;
  };
  const Case cases[] = {
      {"empty host key", "", credentials_json(), std::string(kEmptyHostKeyMessage)},
      {"host key not UTF-8", "key\xff", credentials_json(), ""},
      {"no password", kKey, R"({"username":"u"})", "missing field `password`"},
      {"not an object, the value left out", kKey, R"("hunter2-secret")", "invalid type: string, expected"},
      {"not JSON", kKey, "user:password", ""},
  };
  for (const Case& c : cases) {
    auto written = write_host_files(host_folder(), c.key, c.credentials, kPort, ExistingHostFiles::replace);
    ASSERT_FALSE(written) << c.what;
    EXPECT_NE(written.error().find(c.message), std::string::npos) << c.what << ": " << written.error();
    EXPECT_EQ(written.error().find("hunter2"), std::string::npos) << written.error();
    EXPECT_FALSE(fs::exists(host_folder())) << c.what;
  }
  EXPECT_EQ(write_host_files(std::nullopt, kKey, credentials_json(), kPort, ExistingHostFiles::replace).error(),
            kLocalStorageUnavailableMessage);
}

TEST_F(HostSetup, KeepsOrReplacesWhatIsThere) {
  ASSERT_TRUE(write_host_files(host_folder(), kKey, credentials_json(), kPort, ExistingHostFiles::keep));
  // Another key, or other credentials, are refused without touching either file.
  const std::string other_credentials = R"({"password":"other","username":"other"})";
  struct Case {
    const char* what;
    std::string key;
    std::string credentials;
    fs::path named;
  };
  const Case cases[] = {
      {"another key", "another key", credentials_json(), key_file()},
      {"other credentials", kKey, other_credentials, credentials_file()},
  };
  for (const Case& c : cases) {
    auto written = write_host_files(host_folder(), c.key, c.credentials, kPort, ExistingHostFiles::keep);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), host_file_exists_message(c.named)) << c.what;
    expect_readable_by_the_gateway(kPort);
  }
  // A file that does not open is not the user's to keep either.
  write_protected_file(credentials_file(kDefaultPort), "garbage");
  auto damaged = write_host_files(host_folder(), kKey, credentials_json(), kDefaultPort, ExistingHostFiles::keep);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), host_file_exists_message(credentials_file(kDefaultPort)));

  // The same content is kept as it is.
  auto again = write_host_files(host_folder(), kKey, credentials_json(), kPort, ExistingHostFiles::keep);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->host_key.unchanged);
  EXPECT_TRUE(again->credentials.unchanged);

  // Told to, it replaces both.
  auto replaced = write_host_files(host_folder(), "another key", credentials_json(), kPort, ExistingHostFiles::replace);
  ASSERT_TRUE(replaced) << replaced.error();
  expect_readable_by_the_gateway(kPort, "another key");
  EXPECT_EQ(entries(host_folder()), (std::vector<std::string>{"pairing-host.dpapi", "sunshine-pairing-40000.dpapi",
                                                               "sunshine-pairing.dpapi"}));
}

TEST_F(HostSetup, ChecksEachFileAsTheGatewayReadsIt) {
  const std::string no_file = storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    HostFileState key;
    HostFileState credentials;
  };
  const Case cases[] = {
      {"nothing", [] {}, HostFileState::missing, HostFileState::missing},
      {"complete",
       [&] { ASSERT_TRUE(write_host_files(host_folder(), kKey, credentials_json(), kPort, ExistingHostFiles::keep)); },
       HostFileState::ready, HostFileState::ready},
      {"the key alone", [&] { write_protected_file(key_file(), kKey); }, HostFileState::ready, HostFileState::missing},
      {"the credentials alone", [&] { write_protected_file(credentials_file(), credentials_json()); },
       HostFileState::missing, HostFileState::ready},
      {"unprotected files",
       [&] {
         std::ofstream(key_file()) << kKey;
         std::ofstream(credentials_file()) << credentials_json();
       },
       HostFileState::damaged, HostFileState::damaged},
      {"a folder at a file's name", [&] { fs::create_directory(key_file()); }, HostFileState::unreadable,
       HostFileState::missing},
      {"empty key, password where the record should be",
       [&] {
         write_protected_file(key_file(), "");
         write_protected_file(credentials_file(), std::string("\"") + kPassword + "\"");
       },
       HostFileState::empty_key, HostFileState::bad_credentials},
      {"key not UTF-8, a password of the wrong kind",
       [&] {
         write_protected_file(key_file(), "key\xff");
         write_protected_file(credentials_file(), std::string(R"({"username":")") + kUser + R"(","password":7})");
       },
       HostFileState::not_utf8, HostFileState::bad_credentials},
  };
  for (const Case& c : cases) {
    fs::remove_all(host_folder());
    fs::create_directories(host_folder());
    c.arrange();
    auto checked = check_host_files(host_folder(), kPort);
    ASSERT_TRUE(checked) << c.what;
    EXPECT_EQ(checked->host_key.path, key_file()) << c.what;
    EXPECT_EQ(checked->credentials.path, credentials_file()) << c.what;
    EXPECT_EQ(checked->host_key.state, c.key) << c.what;
    EXPECT_EQ(checked->credentials.state, c.credentials) << c.what;
    EXPECT_EQ(checked->ready(), c.key == HostFileState::ready && c.credentials == HostFileState::ready) << c.what;
    // Each line starts with its path and shows no secret.
    for (const HostFileCheck* file : {&checked->host_key, &checked->credentials}) {
      const std::string line = describe_host_file(*file);
      EXPECT_TRUE(line.starts_with(file->path.string() + ": ")) << line;
      expect_no_secret(line);
    }
    // What the check finds ready, the gateway reads.
    if (checked->ready()) expect_readable_by_the_gateway(kPort);
  }
  EXPECT_EQ(check_host_files(std::nullopt, kPort).error(), kLocalStorageUnavailableMessage);
}

TEST_F(HostSetup, CommandTakesThreeLinesFromStandardInput) {
  const ProgramOutput done = setup({std::to_string(kPort)}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "Wrote " + key_file().string() + "\nWrote " + credentials_file().string() +
                          "\nThe gateway for port 40000 can read both files.\n");
  EXPECT_EQ(done.err, "");
  expect_no_secret(done.out);
  expect_readable_by_the_gateway(kPort);

  const ProgramOutput checked = setup({"--check", std::to_string(kPort)});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, key_file().string() + ": ready\n" + credentials_file().string() +
                             ": ready\nThe gateway for port 40000 can read both files.\n");

  // Set up already: refused, whatever the input, and the files stay as they were.
  const ProgramOutput refused = setup({std::to_string(kPort)}, lines("another key", kUser, kPassword));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, host_file_exists_message(credentials_file()) + "\n");
  expect_readable_by_the_gateway(kPort);
  // Another port with the same key is no replacement; with another key it is one.
  const ProgramOutput other_port = setup({}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(other_port.exit_code, 0) << other_port.err;
  EXPECT_EQ(other_port.out, "Kept " + key_file().string() + " (it already holds this content)\nWrote " +
                                credentials_file(kDefaultPort).string() +
                                "\nThe gateway for port 39241 can read both files.\n");
  const ProgramOutput other_key = setup({"1030"}, lines("another key", kUser, kPassword));
  EXPECT_EQ(other_key.exit_code, 1);
  EXPECT_EQ(other_key.err, host_file_exists_message(key_file()) + "\n");
  EXPECT_FALSE(fs::exists(credentials_file(1030)));

  const ProgramOutput replaced = setup({"--replace", std::to_string(kPort)}, lines("another key", kUser, kPassword));
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "Wrote " + key_file().string() + "\nWrote " + credentials_file().string() +
                              "\nThe gateway for port 40000 can read both files.\n");
  expect_readable_by_the_gateway(kPort, "another key");
}

TEST_F(HostSetup, CommandRefusesBadUseAndBadInput) {
  const std::string bad_port = "Enter a valid gateway port.\n";
  const std::string three_lines =
      "Expected three lines on standard input: the host key, Sunshine's user name and its password.\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"1029"}, lines(kKey, kUser, kPassword), 2, bad_port},
      {{"65515"}, lines(kKey, kUser, kPassword), 2, bad_port},
      {{"--check", "x"}, "", 2, bad_port},
      {{"--replace", "-5"}, lines(kKey, kUser, kPassword), 2, bad_port},
      {{"--check", "--replace"}, "", 2, "--check writes nothing"},
      {{"--force"}, "", 2, "Unknown option: --force\n"},
      {{"40000", "40001"}, "", 2, "Give at most one port.\n"},
      {{}, lines("", kUser, kPassword), 1, std::string(kEmptyHostKeyMessage) + "\n"},
      {{}, "", 1, three_lines},
      {{}, std::string(kKey) + "\n" + kUser + "\n", 1, three_lines},
      {{}, std::string(kKey) + "\n" + kUser + "\n" + R"("bad)" + "\n", 0, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(host_folder());
    const ProgramOutput output = setup(c.args, c.input);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(output.exit_code, c.exit_code) << shown << output.err;
    EXPECT_TRUE(output.err.starts_with(c.err)) << shown << output.err;
    expect_no_secret(output.out + output.err);
    if (c.exit_code != 0) {
      EXPECT_FALSE(fs::exists(host_folder())) << shown;
    }
  }
  // A password that needs escaping is stored as typed.
  auto secrets = read_host_secrets(host_folder(), kDefaultPort);
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(secrets->sunshine->password, R"("bad)");

  const ProgramOutput help = setup({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tavrin-gateway-setup [--replace] [port]\n")) << help.out;
}

TEST_F(HostSetup, CommandChecksACompleteAPartialAndADamagedFolder) {
  // Nothing set up yet: both files are named, by path, as missing.
  ProgramOutput checked = setup({"--check"});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, key_file().string() + ": missing\n" + credentials_file(kDefaultPort).string() +
                             ": missing\nThe gateway for port 39241 cannot start with these files.\n");

  ASSERT_EQ(setup({}, lines(kKey, kUser, kPassword)).exit_code, 0);
  checked = setup({"--check", "39241"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;

  // Partial: the port's credentials are not there.
  checked = setup({"--check", "1030"});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, key_file().string() + ": ready\n" + credentials_file(1030).string() +
                             ": missing\nThe gateway for port 1030 cannot start with these files.\n");

  // Damaged: the key's bytes altered, the credentials quoting the password.
  {
    std::fstream key(key_file(), std::ios::in | std::ios::out | std::ios::binary);
    key.seekp(-1, std::ios::end);
    key.put('\x7f');
  }
  write_protected_file(credentials_file(kDefaultPort), std::string(R"({"username":")") + kUser +
                                                           R"(","password":")" + kPassword + R"(","x":)");
  checked = setup({"--check"});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_TRUE(checked.out.starts_with(key_file().string() + ": does not open for this user: " +
                                      std::string(platform::kDpapiFailureMessage) + "\n" +
                                      credentials_file(kDefaultPort).string() +
                                      ": not Sunshine's user name and password: "))
      << checked.out;
  expect_no_secret(checked.out + checked.err);
}

// Reads what the terminal shows until `wanted` is there; everything read goes to `shown`.
bool read_until(int master, std::string& shown, std::string_view wanted) {
  return ::tavrin::testing::eventually([&] {
    pollfd fd{master, POLLIN, 0};
    while (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown.find(wanted) != std::string::npos;
  });
}

TEST_F(HostSetup, CommandAsksOnTheTerminalWithoutEcho) {
  ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(arguments.argv()[0], arguments.argv(), arguments.envp());
    ::_exit(127);
  }
  std::string shown;
  const std::pair<const char*, const char*> answers[] = {
      {"Host key of this PC: ", kKey}, {"Sunshine user name: ", kUser}, {"Sunshine password: ", kPassword}};
  for (const auto& [question, answer] : answers) {
    ASSERT_TRUE(read_until(master, shown, question)) << shown;
    // Typed only once echo is off: the line discipline echoes what comes before.
    struct termios settings {};
    ASSERT_TRUE(::tavrin::testing::eventually([&] { return ::tcgetattr(master, &settings) == 0 && !(settings.c_lflag & ECHO); }));
    const std::string line = std::string(answer) + "\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  ASSERT_TRUE(read_until(master, shown, "can read both files.")) << shown;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("Setting up the gateway for port 40000 in " + host_folder().string()), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Wrote " + credentials_file().string()), std::string::npos) << shown;
  expect_no_secret(shown);
  // The terminal echoes again.
  struct termios settings {};
  ASSERT_EQ(::tcgetattr(master, &settings), 0);
  EXPECT_TRUE(settings.c_lflag & ECHO);
  ::close(master);
  expect_readable_by_the_gateway(kPort);
}

TEST_F(HostSetup, TheGatewayStartsOnWhatTheCommandWroteAndRegisters) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  auto gateway_port = testing::GatewayPort::pick();
  const std::uint16_t port = gateway_port.port;
  ::tavrin::testing::StreamingHost streaming_host(port);
  const ProgramOutput done =
      setup({std::to_string(port)}, lines(testing::kTestHostKey, testing::kSunshineUser, testing::kSunshinePassword));
  ASSERT_EQ(done.exit_code, 0) << done.err;
  ASSERT_EQ(setup({"--check", std::to_string(port)}).exit_code, 0);

  BackgroundProgram gateway(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)}, environment());
  ASSERT_TRUE(host_.wait_for_registrations(1, kPatience)) << gateway.standard_error();
  EXPECT_EQ(host_.registrations()[0].port, port);
  // It says so on standard error: its start line, then its first registration.
  EXPECT_TRUE(::tavrin::testing::eventually([&] {
    const std::string said = gateway.standard_error();
    return said.starts_with("Gateway started: port " + std::to_string(port) + ", data folder " +
                            host_folder().string() + ", endpoint ") &&
           said.find("\nRegistered with the account service.\n") != std::string::npos;
  })) << gateway.standard_error();
  expect_no_secret(gateway.standard_error());
}

TEST_F(HostSetup, ProvisioningToolWritesWhereTheGatewayReads) {
  const std::string input = std::string(kKey) + "\n" + credentials_json() + "\n";
  // A folder is no longer taken: given the data folder the gateway looks in, the old tool
  // wrote the files beside TavrinControl, where the gateway never finds them.
  const ProgramOutput folder = run_program(TAVRIN_PROVISION_TOOL, {local_app_data().string()}, environment(), input);
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_FALSE(fs::exists(local_app_data() / kHostKeyFileName));
  EXPECT_FALSE(fs::exists(host_folder()));

  const ProgramOutput done = run_program(TAVRIN_PROVISION_TOOL, {std::to_string(kPort)}, environment(), input);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, key_file().string() + "\n" + credentials_file().string() + "\n");
  expect_readable_by_the_gateway(kPort);
}

}  // namespace
}  // namespace tavrin::gateway
