// Setting up a gaming PC: the writer of the gateway's protected files, its check, and the
// installed set-up command driven as an owner would (standard input, a terminal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/background_program.h"
#include "fixtures/eventually.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/run_program.h"
#include "fixtures/streaming_host.h"
#include "gateway/host_files.h"
#include "gateway/host_setup.h"
#include "platform/data_protection.h"
#include "platform/os_error.h"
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

using testing::kReadingInput;
using testing::run_line;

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
  EXPECT_EQ(entries(host_folder()),
            (std::vector<std::string>{"pairing-host.dpapi", "setup.lock", "sunshine-pairing-40000.dpapi"}));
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
      {"a blank at the key's end", std::string(kKey) + " ", credentials_json(), "The host key of this PC ends with a blank"},
      {"an empty password", kKey, R"({"password":"","username":"u"})", "The Sunshine password is empty."},
      {"a control character in the user name", kKey, R"({"password":"p","username":"u\u0007"})",
       "The Sunshine user name holds a control character"},
      {"a password not UTF-8, without its place", kKey, "{\"password\":\"hunter2\xff\",\"username\":\"u\"}",
       "The Sunshine user name or password is not UTF-8."},
  };
  for (const Case& c : cases) {
    auto written = write_host_files(host_folder(), c.key, c.credentials, kPort, ExistingHostFiles::replace);
    ASSERT_FALSE(written) << c.what;
    EXPECT_NE(written.error().find(c.message), std::string::npos) << c.what << ": " << written.error();
    EXPECT_EQ(written.error().find("hunter2"), std::string::npos) << written.error();
    // The reader's place of a bad byte would tell the length of what comes before it.
    if (c.message.ends_with("not UTF-8.")) {
      EXPECT_EQ(written.error(), c.message) << c.what;
    }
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
    EXPECT_EQ(written.error(), c.named == key_file() ? other_host_key_message(c.named) : host_file_exists_message(c.named))
        << c.what;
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
  EXPECT_EQ(entries(host_folder()), (std::vector<std::string>{"pairing-host.dpapi", "setup.lock",
                                                               "sunshine-pairing-40000.dpapi", "sunshine-pairing.dpapi"}));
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
                          "\nThe gateway for port 40000 can read both files.\n" + run_line(kPort));
  EXPECT_EQ(done.err, kReadingInput);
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
                                "\nThe gateway for port 39241 can read both files.\n" + run_line(kDefaultPort));
  const ProgramOutput other_key = setup({"1030"}, lines("another key", kUser, kPassword));
  EXPECT_EQ(other_key.exit_code, 1);
  EXPECT_EQ(other_key.err, kReadingInput + other_host_key_message(key_file()) + "\n");
  EXPECT_FALSE(fs::exists(credentials_file(1030)));

  // A running gateway keeps what it read at its start: --replace says which to restart. Another
  // key is every port's.
  const ProgramOutput replaced = setup({"--replace", std::to_string(kPort)}, lines("another key", kUser, kPassword));
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "Wrote " + key_file().string() + "\nWrote " + credentials_file().string() +
                              "\nThe gateway for port 40000 can read both files.\n" + run_line(kPort) +
                              "The host key file was written anew, and the host key is shared by every port of this "
                              "PC: every gateway already running on this PC must be restarted to read the new files: "
                              "systemctl --user restart 'tavrin-gateway@*'\n");
  expect_readable_by_the_gateway(kPort, "another key");
  // The same key: only this port's gateway.
  const ProgramOutput same_key = setup({"--replace", std::to_string(kPort)}, lines("another key", kUser, "other"));
  EXPECT_EQ(same_key.exit_code, 0) << same_key.err;
  EXPECT_EQ(same_key.out, "Wrote " + key_file().string() + "\nWrote " + credentials_file().string() +
                              "\nThe gateway for port 40000 can read both files.\n" + run_line(kPort) +
                              "A gateway already running for port 40000 must be restarted to read the new files: "
                              "systemctl --user restart tavrin-gateway@40000\n");
  // A key file that no longer opens may have held any key: every port's again.
  std::ofstream(key_file(), std::ios::trunc) << "damaged";
  const ProgramOutput damaged = setup({"--replace", "1030"}, lines("another key", kUser, kPassword));
  EXPECT_EQ(damaged.exit_code, 0) << damaged.err;
  EXPECT_TRUE(damaged.out.ends_with("systemctl --user restart 'tavrin-gateway@*'\n")) << damaged.out;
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
      {{}, lines("", kUser, kPassword), 1, kReadingInput + std::string(kEmptyHostKeyMessage) + "\n"},
      {{}, "", 1, kReadingInput + three_lines},
      {{}, std::string(kKey) + "\n" + kUser + "\n", 1, kReadingInput + three_lines},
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

TEST_F(HostSetup, CommandRefusesValuesThatCannotWorkBeforeWritingAnything) {
  const std::string key = kKey;
  const std::string blank = "The host key of this PC ends with a blank (a space, a tab or another character that "
                            "shows as nothing); a host key has none.\n";
  const std::string leading = "The host key of this PC begins with a blank (a space, a tab or another character "
                              "that shows as nothing); a host key has none.\n";
  const std::string key_control =
      "The host key of this PC holds a control character (such as a tab, a carriage return or a NUL); a host key "
      "has none.\n";
  struct Case {
    const char* what;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {"a trailing blank (pasted)", lines(key + " ", kUser, kPassword), blank},
      {"a trailing tab", lines(key + "\t", kUser, kPassword), blank},
      {"a trailing no-break space", lines(key + "\xc2\xa0", kUser, kPassword), blank},
      {"a leading blank", lines(" " + key, kUser, kPassword), leading},
      // The file's own mark is skipped (below); one more is the key's.
      {"a byte-order mark after the file's own", lines("\xef\xbb\xbf\xef\xbb\xbf" + key, kUser, kPassword),
       leading},
      {"a zero-width joiner at the end", lines(key + "\xe2\x80\x8d", kUser, kPassword), blank},
      {"a word joiner at the end", lines(key + "\xe2\x81\xa0", kUser, kPassword), blank},
      {"a soft hyphen at the end", lines(key + "\xc2\xad", kUser, kPassword), blank},
      {"a left-to-right mark at the start", lines("\xe2\x80\x8e" + key, kUser, kPassword), leading},
      {"a Mongolian vowel separator at the end", lines(key + "\xe1\xa0\x8e", kUser, kPassword), blank},
      {"a braille pattern blank at the start", lines("\xe2\xa0\x80" + key, kUser, kPassword), leading},
      {"a colon in the user name (Basic authentication ends the name there)", lines(kKey, "admin:x", kPassword),
       "The Sunshine user name holds a colon (:), which ends a user name in Sunshine's sign-in; give Sunshine a "
       "user name without one.\n"},
      {"a tab inside", lines("host\tkey", kUser, kPassword), key_control},
      {"a lone CR inside", lines("host\rkey", kUser, kPassword), key_control},
      {"a CR that ends the input", key + "\r", blank},
      {"a NUL", lines(std::string("host\0key", 8), kUser, kPassword), key_control},
      {"a DEL", lines("host\x7fkey", kUser, kPassword), key_control},
      {"a C1 control (CSI)", lines("host\xc2\x9bkey", kUser, kPassword), key_control},
      {"a key not UTF-8", lines("host\xffkey", kUser, kPassword), "The host key of this PC is not UTF-8.\n"},
      {"an empty user name", lines(kKey, "", kPassword), "The Sunshine user name is empty.\n"},
      {"an empty password", lines(kKey, kUser, ""), "The Sunshine password is empty.\n"},
      {"a control character in the user name", lines(kKey, std::string(kUser) + "\x1b[2J", kPassword),
       "The Sunshine user name holds a control character (such as a tab, a carriage return or a NUL).\n"},
      {"a CR inside the password", lines(kKey, kUser, std::string(kPassword) + "\rx"),
       "The Sunshine password holds a control character (such as a tab, a carriage return or a NUL).\n"},
      // No column, no length: "column 15" would tell the password's length.
      {"a password not UTF-8", lines(kKey, kUser, std::string(kPassword) + "\xe9"),
       "The Sunshine password is not UTF-8.\n"},
      {"a user name not UTF-8", lines(kKey, "\xff" + std::string(kUser), kPassword),
       "The Sunshine user name is not UTF-8.\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(host_folder());
    const ProgramOutput output = setup({}, c.input);
    EXPECT_EQ(output.exit_code, 1) << c.what << ": " << output.err;
    EXPECT_EQ(output.err, kReadingInput + c.err) << c.what;
    EXPECT_EQ(output.out, "") << c.what;
    expect_no_secret(output.out + output.err);
    EXPECT_FALSE(fs::exists(host_folder())) << c.what;
  }

  // A file saved on Windows as "UTF-8 with BOM": the mark that starts it is the file's
  // encoding mark, CR LF ends each line, and the values are stored without either.
  const ProgramOutput windows =
      setup({std::to_string(kPort)}, "\xef\xbb\xbf" + key + "\r\n" + kUser + "\r\n" + kPassword + "\r\n");
  EXPECT_EQ(windows.exit_code, 0) << windows.err;
  expect_readable_by_the_gateway(kPort);
  const ProgramOutput checked = setup({"--check", std::to_string(kPort)});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
}

TEST_F(HostSetup, CheckReportsValuesThatCannotWork) {
  struct Case {
    const char* what;
    std::string key;
    std::string credentials;
    std::string out;  // the two file lines
  };
  const std::string key_line = key_file().string() + ": ";
  const std::string credentials_line = credentials_file(kDefaultPort).string() + ": ";
  const Case cases[] = {
      {"a stored key with a trailing blank", std::string(kKey) + " ", credentials_json(),
       key_line +
           "cannot work: The host key of this PC ends with a blank (a space, a tab or another character that shows "
           "as nothing); a host key has none.\n" +
           credentials_line + "ready\n"},
      {"a stored key with a CR", std::string(kKey) + "\r", credentials_json(),
       key_line +
           "cannot work: The host key of this PC ends with a blank (a space, a tab or another character that shows "
           "as nothing); a host key has none.\n" +
           credentials_line + "ready\n"},
      {"a stored key with a NUL", std::string("host\0key", 8), credentials_json(),
       key_line +
           "cannot work: The host key of this PC holds a control character (such as a tab, a carriage return or a "
           "NUL); a host key has none.\n" +
           credentials_line + "ready\n"},
      {"an empty password", kKey, std::string(R"({"password":"","username":")") + kUser + R"("})",
       key_line + "ready\n" + credentials_line + "cannot work: The Sunshine password is empty.\n"},
      {"a CR in the password", kKey,
       std::string(R"({"password":")") + kPassword + R"(\r","username":")" + kUser + R"("})",
       key_line + "ready\n" + credentials_line +
           "cannot work: The Sunshine password holds a control character (such as a tab, a carriage return or a "
           "NUL).\n"},
      {"a stored key ending in a zero-width joiner", std::string(kKey) + "\xe2\x80\x8d", credentials_json(),
       key_line +
           "cannot work: The host key of this PC ends with a blank (a space, a tab or another character that shows "
           "as nothing); a host key has none.\n" +
           credentials_line + "ready\n"},
      // Shown as a blank, though Unicode counts it neither as white space nor as ignorable.
      {"a stored key ending in a braille pattern blank", std::string(kKey) + "\xe2\xa0\x80", credentials_json(),
       key_line +
           "cannot work: The host key of this PC ends with a blank (a space, a tab or another character that shows "
           "as nothing); a host key has none.\n" +
           credentials_line + "ready\n"},
      {"a stored key beginning with a word joiner", "\xe2\x81\xa0" + std::string(kKey), credentials_json(),
       key_line +
           "cannot work: The host key of this PC begins with a blank (a space, a tab or another character that "
           "shows as nothing); a host key has none.\n" +
           credentials_line + "ready\n"},
      {"a stored user name with a colon", kKey,
       std::string(R"({"password":")") + kPassword + R"(","username":"admin:x"})",
       key_line + "ready\n" + credentials_line +
           "cannot work: The Sunshine user name holds a colon (:), which ends a user name in Sunshine's sign-in; give "
           "Sunshine a user name without one.\n"},
  };
  for (const Case& c : cases) {
    provision(c.key, c.credentials, std::nullopt);
    const ProgramOutput checked = setup({"--check"});
    EXPECT_EQ(checked.exit_code, 1) << c.what;
    EXPECT_EQ(checked.out, c.out + "The gateway for port 39241 cannot start with these files.\n") << c.what;
    expect_no_secret(checked.out + checked.err);
  }
}

TEST_F(HostSetup, CommandNamesAnotherKeyAndAFileProtectedWithAnotherKey) {
  ASSERT_EQ(setup({std::to_string(kPort)}, lines(kKey, kUser, kPassword)).exit_code, 0);
  // Another key for another port: it is the one key of the PC, and the message says what
  // replacing it means.
  const ProgramOutput other_key = setup({}, lines("another key", kUser, kPassword));
  EXPECT_EQ(other_key.exit_code, 1);
  EXPECT_EQ(other_key.err, kReadingInput + key_file().string() +
                               " holds another host key; the host key is shared by every port of this PC: --replace "
                               "changes it for all of them, whose gateways must then be restarted.\n");
  EXPECT_FALSE(fs::exists(credentials_file(kDefaultPort)));

  // The user's protection key moved away: the files no longer open, and both the set-up and
  // the check name the key that is missing, and say to put it back before --replace. Neither
  // makes a key of its own.
  const fs::path protection_key = data_home() / "tavrin-protect" / "user.key";
  ASSERT_TRUE(fs::exists(protection_key));
  fs::rename(protection_key, root() / "moved.key");
  const std::string missing = "The protection key " + protection_key.string() +
                              " is missing. If it was moved, put it back there: the files open again. Only if it is "
                              "lost, run the set-up with --replace: it makes a new key, with which the player build's "
                              "sign-in saved on this account no longer opens either (sign in there again).";
  auto expect_refused_with = [&](const std::string& hint) {
    const ProgramOutput refused = setup({}, lines(kKey, kUser, kPassword));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, kReadingInput + key_file().string() + " does not open for this user: " +
                               std::string(platform::kDpapiFailureMessage) + " " + hint + "\n");
    const ProgramOutput checked = setup({"--check", std::to_string(kPort)});
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_EQ(checked.out, key_file().string() + ": does not open for this user: " +
                               std::string(platform::kDpapiFailureMessage) + "\n" + credentials_file().string() +
                               ": does not open for this user: " + std::string(platform::kDpapiFailureMessage) +
                               "\n" + hint + "\nThe gateway for port 40000 cannot start with these files.\n");
  };
  expect_refused_with(missing);
  EXPECT_FALSE(fs::exists(protection_key)) << "a key was made";
  // As the check says: put back, it opens the files again.
  fs::rename(root() / "moved.key", protection_key);
  EXPECT_EQ(setup({"--check", std::to_string(kPort)}).exit_code, 0);

  // The key lost, and a new one made since: the files can never open again, and only
  // --replace mends them.
  fs::remove(protection_key);
  write_protected_file(root() / "scratch", "made with a new key");
  ASSERT_TRUE(fs::exists(protection_key));
  expect_refused_with("The host files are protected with the key in " + protection_key.string() +
                      "; a file protected with another key (another user's, or one that was lost) can never be "
                      "opened again: run the set-up with --replace to write it anew.");
  // As the hint says: written anew, they open again.
  const ProgramOutput replaced = setup({"--replace", std::to_string(kPort)}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  expect_readable_by_the_gateway(kPort);
}

TEST_F(HostSetup, OneSetUpAtATime) {
  // Two owners' set-ups of one port at once, with different keys: never may both go
  // through; the later one finds the earlier one's files.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(host_folder());
    ProgramOutput first, second;
    std::thread other([&] { second = setup({std::to_string(kPort)}, lines("second key", kUser, kPassword)); });
    first = setup({std::to_string(kPort)}, lines("first key", kUser, kPassword));
    other.join();
    ASSERT_NE(first.exit_code == 0, second.exit_code == 0)
        << "round " << round << "\n" << first.out << first.err << "\n" << second.out << second.err;
    const ProgramOutput& refused = first.exit_code == 0 ? second : first;
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err == kReadingInput + other_host_key_message(key_file()) + "\n" ||
                refused.err == host_file_exists_message(credentials_file()) + "\n" ||
                refused.err == kReadingInput + host_file_exists_message(credentials_file()) + "\n")
        << refused.err;
    auto secrets = read_host_secrets(host_folder(), kPort);
    ASSERT_TRUE(secrets) << secrets.error();
    EXPECT_EQ(*secrets->host_key, first.exit_code == 0 ? "first key" : "second key");
  }

  // While another set-up holds the folder's lock, one waits for it, then refuses, saying so.
  const int held = ::open((host_folder() / "setup.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto waited = write_host_files(host_folder(), kKey, credentials_json(), kPort, ExistingHostFiles::replace,
                                 std::chrono::milliseconds(200));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "Another set-up is running in " + host_folder().string() +
                                " (it holds setup.lock); run this one again once it has ended.");
  // Let go while the command waits: it goes on.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(held);
  });
  const ProgramOutput after = setup({"--replace", std::to_string(kPort)}, lines(kKey, kUser, kPassword));
  release.join();
  EXPECT_EQ(after.exit_code, 0) << after.err;
  expect_readable_by_the_gateway(kPort);
  // The lock file is the user's alone.
  EXPECT_EQ(mode_of(host_folder() / "setup.lock"), 0600u);
}

TEST_F(HostSetup, RemovesWhatAKilledSetUpLeft) {
  fs::create_directories(host_folder());
  fs::permissions(host_folder(), fs::perms::owner_all, fs::perm_options::replace);
  // The temporary files of a durable replace cut off before its rename, for any port;
  // files of other shapes are not the set-up's.
  // So are the old files kept aside until both new ones were in place.
  const std::vector<std::string> leftovers = {"pairing-host.4194303-0.next", "sunshine-pairing.77-1.next",
                                              "sunshine-pairing-1030.4194302-12.next", "pairing-host.4194301-3.old",
                                              "sunshine-pairing-1030.4194300-1.old"};
  const std::vector<std::string> others = {"notes.next", "pairing-host.next", "sunshine-pairing-x.1-0.next",
                                           "pairing-host.old", "notes.1-0.old"};
  for (const auto& name : leftovers) std::ofstream(host_folder() / name) << "sealed";
  for (const auto& name : others) std::ofstream(host_folder() / name) << "mine";
  const ProgramOutput done = setup({std::to_string(kPort)}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  std::vector<std::string> expected = {"pairing-host.dpapi", "setup.lock", "sunshine-pairing-40000.dpapi"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(host_folder()), expected);
}

// Every entry of a folder: a file's bytes, or "<folder>" for a folder.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) {
      contents[entry.path().filename().string()] = "<folder>";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    contents[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return contents;
}

// A set-up that fails while it writes (a folder where a file goes, a disk or a quota that
// takes only part of a file) changes neither file: not even the host key, which every
// port's gateway would read at its next start. Nothing of it stays behind.
TEST_F(HostSetup, AFailedSetUpChangesNeitherFile) {
  const std::string in_the_way = credentials_file().string() + ": " + platform::os_error_text(EISDIR) + "\n";
  const std::string too_large = credentials_file().string() + ": " + platform::os_error_text(EFBIG) + "\n";
  // The credentials file outgrows the limit; the key file stays far below it.
  const std::string long_password(4000, 'p');
  enum class Fault { folder_in_the_way, file_size_limit };
  struct Case {
    const char* what;
    bool set_up_before;  // the key file, and the port's credentials file but where a folder is in the way
    std::vector<std::string> args;
    std::string key;
    Fault fault;
    std::string err;  // after the line about standard input
  };
  const std::string port = std::to_string(kPort);
  const Case cases[] = {
      {"a folder in the way, another key", true, {"--replace", port}, "another key", Fault::folder_in_the_way,
       in_the_way},
      {"a folder in the way, the same key", true, {"--replace", port}, kKey, Fault::folder_in_the_way, in_the_way},
      {"a folder in the way, no key file before", false, {"--replace", port}, kKey, Fault::folder_in_the_way,
       in_the_way},
      {"a file cut short, another key", true, {"--replace", port}, "another key", Fault::file_size_limit,
       too_large},
      {"a file cut short, the same key", true, {"--replace", port}, kKey, Fault::file_size_limit, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host_folder());
    if (c.set_up_before) {
      ASSERT_EQ(setup({}, lines(kKey, kUser, kPassword)).exit_code, 0);
      if (c.fault == Fault::file_size_limit) {
        ASSERT_EQ(setup({port}, lines(kKey, kUser, kPassword)).exit_code, 0);
      }
    }
    fs::create_directories(host_folder());
    fs::permissions(host_folder(), fs::perms::owner_all, fs::perm_options::replace);
    if (c.fault == Fault::folder_in_the_way) fs::create_directory(credentials_file());
    std::ofstream(host_folder() / "setup.lock", std::ios::app).close();
    const auto before = contents_of(host_folder());
    ProgramOutput failed;
    if (c.fault == Fault::folder_in_the_way) {
      failed = setup(c.args, lines(c.key, kUser, long_password));
    } else {
      // A file-size limit: write() takes part of the file, then fails with EFBIG (SIGXFSZ,
      // which would end the set-up, is ignored, as a quota would leave it).
      std::vector<std::string> limited = {"-c", R"(trap '' XFSZ; ulimit -f 2 && exec "$0" "$@")",
                                          TAVRIN_SETUP_EXECUTABLE};
      limited.insert(limited.end(), c.args.begin(), c.args.end());
      failed = run_program("/bin/sh", limited, environment(), lines(c.key, kUser, long_password));
    }
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_EQ(failed.err, kReadingInput + c.err);
    EXPECT_EQ(failed.out, "");
    // Every file holds its old bytes, and nothing new is there: no file, no temporary.
    EXPECT_EQ(contents_of(host_folder()), before);
  }
}

// --replace where the protection key is missing makes a new one, which the player build's
// saved sign-in does not open with: the set-up says so, also when it then fails (the key
// stays: the player build may use it already).
TEST_F(HostSetup, ReplaceSaysThatItMadeANewProtectionKey) {
  ASSERT_EQ(setup({std::to_string(kPort)}, lines(kKey, kUser, kPassword)).exit_code, 0);
  const fs::path protection_key = data_home() / "tavrin-protect" / "user.key";
  const std::string made = "The protection key " + protection_key.string() +
                           " was missing: a new one was made there, with which the player build's sign-in saved on "
                           "this account no longer opens (sign in there again).\n";

  // Failed: a folder where the credentials go. The key file keeps what it held.
  fs::rename(protection_key, root() / "moved.key");
  fs::create_directory(credentials_file(1030));
  const std::string key_before = contents_of(host_folder()).at(kHostKeyFileName);
  const ProgramOutput failed = setup({"--replace", "1030"}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, kReadingInput + credentials_file(1030).string() + ": " + platform::os_error_text(EISDIR) +
                            "\n" + made);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(fs::exists(protection_key));
  EXPECT_EQ(contents_of(host_folder()).at(kHostKeyFileName), key_before);

  // Done: said after the files it wrote. The key file did not open, so every gateway restarts.
  fs::remove(protection_key);
  const ProgramOutput replaced = setup({"--replace", std::to_string(kPort)}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "Wrote " + key_file().string() + "\nWrote " + credentials_file().string() + "\n" + made +
                              "The gateway for port 40000 can read both files.\n" + run_line(kPort) +
                              "The host key file was written anew, and the host key is shared by every port of this "
                              "PC: every gateway already running on this PC must be restarted to read the new files: "
                              "systemctl --user restart 'tavrin-gateway@*'\n");
  expect_readable_by_the_gateway(kPort);

  // With the key there, nothing of the kind is said.
  const ProgramOutput again = setup({"--replace", std::to_string(kPort)}, lines(kKey, kUser, kPassword));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.find("protection key"), std::string::npos) << again.out;
}

// The set-up as a user whom file modes bind: root's override of them is dropped for it.
ProgramOutput run_bound_by_modes(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                 const std::string& input) {
  if (::geteuid() != 0) return run_program(TAVRIN_SETUP_EXECUTABLE, args, env, input);
  std::vector<std::string> wrapped = {"--bounding-set=-dac_override,-dac_read_search,-fowner", "--",
                                      TAVRIN_SETUP_EXECUTABLE};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return run_program("/usr/bin/setpriv", wrapped, env, input);
}

TEST_F(HostSetup, CommandRefusesAFolderOthersCanChangeOrItCannotWriteBeforeAsking) {
  const std::string quoted = "'" + host_folder().string() + "'";
  const std::string open_to_others =
      host_folder().string() + " is writable by other users; run: chmod go-w " + quoted + "\n";
  for (const fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all,
                               fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec}) {
    fs::create_directories(host_folder());
    fs::permissions(host_folder(), mode, fs::perm_options::replace);
    // Refused before a value is asked: nothing is read from the input.
    const ProgramOutput refused = setup({}, lines(kKey, kUser, kPassword));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, open_to_others);
    EXPECT_TRUE(fs::is_empty(host_folder()));
    // The writer refuses it too (the provisioning tool goes through it).
    auto written = write_host_files(host_folder(), kKey, credentials_json(), kPort, ExistingHostFiles::replace);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error() + "\n", open_to_others);
    // And the check says so first.
    const ProgramOutput checked = setup({"--check"});
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_TRUE(checked.out.starts_with(open_to_others)) << checked.out;
    fs::remove_all(host_folder());
  }
  // A name with a quote is quoted so that the command can be pasted as it is.
  EXPECT_EQ(shell_quoted("/tmp/it's here"), R"('/tmp/it'\''s here')");

  // Another user's folder, where this user can give one away: root can, but not a user who
  // is root only in a user namespace of its own (no other user is mapped there), nor anyone
  // else. So giving it away is tried, not inferred from the user id.
  fs::create_directories(host_folder());
  fs::permissions(host_folder(), fs::perms::owner_all, fs::perm_options::replace);
  if (::chown(host_folder().c_str(), 65534, 65534) == 0) {
    const ProgramOutput refused = setup({}, lines(kKey, kUser, kPassword));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, host_folder().string() +
                               " belongs to another user; the gateway's files need a folder that only you can "
                               "change: have its owner remove it, then run the set-up again.\n");
  }
  fs::remove_all(host_folder());

  // A folder this user cannot write, or cannot make: refused before anything is asked.
  const std::string denied = platform::os_error_text(EACCES);
  fs::create_directories(host_folder());
  fs::permissions(host_folder(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  ProgramOutput refused = run_bound_by_modes({}, environment(), lines(kKey, kUser, kPassword));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "The set-up cannot write in " + host_folder().string() + ": " + denied + "\n");
  fs::remove_all(host_folder());
  fs::permissions(local_app_data(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  refused = run_bound_by_modes({}, environment(), lines(kKey, kUser, kPassword));
  fs::permissions(local_app_data(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "The set-up cannot create " + host_folder().string() + ": " + local_app_data().string() +
                             ": " + denied + "\n");
  EXPECT_FALSE(fs::exists(host_folder()));
}

TEST_F(HostSetup, CommandSaysItsVersion) {
  for (const char* option : {"--version", "-V"}) {
    const ProgramOutput version = setup({option});
    EXPECT_EQ(version.exit_code, 0) << option;
    EXPECT_TRUE(std::regex_match(version.out, std::regex("Tavrin Host [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    EXPECT_EQ(version.err, "");
  }
  const ProgramOutput help = setup({"--help"});
  EXPECT_NE(help.out.find("--version, -V  show the version\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("may end with CR LF"), std::string::npos) << help.out;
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

// The set-up started on a terminal of its own (a pty whose other end is `master`).
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
};
// `typed_ahead` is typed into the terminal before the program starts: it is waiting there,
// shown by the terminal's echo, when the set-up asks its first question.
OnTerminal start_on_terminal(::tavrin::testing::ProgramArguments& arguments, std::string_view typed_ahead = {}) {
  OnTerminal started;
  int terminal = -1;
  if (::openpty(&started.master, &terminal, nullptr, nullptr, nullptr) != 0) return started;
  if (!typed_ahead.empty() &&
      ::write(started.master, typed_ahead.data(), typed_ahead.size()) != static_cast<ssize_t>(typed_ahead.size())) {
    return started;
  }
  started.pid = ::fork();
  if (started.pid == 0) {
    ::close(started.master);
    ::login_tty(terminal);
    ::execve(arguments.argv()[0], arguments.argv(), arguments.envp());
    ::_exit(127);
  }
  ::close(terminal);
  return started;
}

// Whether the terminal's echo goes off within `limit` (the set-up turns it off once it has
// asked).
bool echo_goes_off(int master, std::chrono::milliseconds limit = ::tavrin::testing::kPatience) {
  return ::tavrin::testing::eventually(
      [&] {
        struct termios settings {};
        return ::tcgetattr(master, &settings) == 0 && !(settings.c_lflag & ECHO);
      },
      limit);
}

// The line a small job-control shell prints when its job stops; it waits for a line ("fg")
// before it goes on.
constexpr std::string_view kStoppedLine = "[stopped]";

// Starts the set-up as an owner does in an interactive shell: as a job (a process group of
// its own, in the terminal's foreground) under a small job-control shell that leads the
// terminal's session. When the job stops, the shell takes the terminal back with its own
// settings (echo on) and says "[stopped]"; at its next line (the owner's "fg") it gives the
// terminal back to the job and continues it, leaving the settings as they are. The result
// is the shell's process, which ends with the job's exit code.
OnTerminal start_under_job_control(::tavrin::testing::ProgramArguments& arguments) {
  OnTerminal started;
  started.pid = ::forkpty(&started.master, nullptr, nullptr, nullptr);
  if (started.pid != 0) return started;
  // Only async-signal-safe calls from here on: the test program has threads.
  struct termios own {};
  ::tcgetattr(STDIN_FILENO, &own);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int s : {SIGTTOU, SIGTTIN, SIGTSTP}) ::sigaction(s, &ignore, nullptr);
  const pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(STDIN_FILENO, ::getpid());
    for (int s : {SIGTTOU, SIGTTIN, SIGTSTP}) ::sigaction(s, &by_default, nullptr);
    ::execve(arguments.argv()[0], arguments.argv(), arguments.envp());
    ::_exit(127);
  }
  ::setpgid(job, job);
  ::tcsetpgrp(STDIN_FILENO, job);
  for (;;) {
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      ::_exit(126);
    }
    if (!WIFSTOPPED(status)) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &own);
    constexpr char stopped[] = "\n[stopped]\n";
    ::write(STDOUT_FILENO, stopped, sizeof stopped - 1);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
    ::tcsetpgrp(STDIN_FILENO, job);
    ::kill(-job, SIGCONT);
  }
}

// An owner at the set-up's terminal: what the terminal shows is kept, and each wait looks
// only past what the last one found, so that a question asked again is told from its first
// asking.
class Owner {
 public:
  explicit Owner(OnTerminal started) : pid_(started.pid), master_(started.master) {}
  ~Owner() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  const std::string& shown() const { return shown_; }

  // Waits until `text` shows after what the last wait found; false when the terminal
  // closes first (the program ended) or patience runs out.
  bool sees(std::string_view text) {
    std::size_t at = std::string::npos;
    auto found = [&] { return (at = shown_.find(text, seen_)) != std::string::npos; };
    ::tavrin::testing::eventually([&] { return !read_shown() || found(); });
    if (!found()) return false;
    seen_ = at + text.size();
    return true;
  }
  void type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for `question` and for echo to go off (the terminal echoes what is typed before),
  // then types `answer` and Enter.
  bool answers(std::string_view question, std::string_view answer) {
    if (!sees(question) || !echo_goes_off(master_)) return false;
    type(std::string(answer) + "\n");
    return true;
  }
  // Answers the three questions with the test's values, then sees the set-up end well: it
  // says the gateway can read both files, exits with 0 and has shown no value.
  void completes_the_set_up() {
    ASSERT_TRUE(answers("Host key of this PC: ", kKey)) << shown_;
    ASSERT_TRUE(answers("Sunshine user name: ", kUser)) << shown_;
    ASSERT_TRUE(answers("Sunshine password: ", kPassword)) << shown_;
    ASSERT_TRUE(sees("can read both files.")) << shown_;
    EXPECT_EQ(exit_code(), 0) << shown_;
    expect_no_secret(shown_);
  }
  // Waits for the program's end, and for the rest of what it showed: its exit code, or -1.
  int exit_code() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    ended_ = true;
    while (read_shown()) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Adds what the terminal has shown meanwhile; false once it is closed and read to its end.
  bool read_shown() {
    pollfd fd{master_, POLLIN, 0};
    while (::poll(&fd, 1, 0) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
    return !ended_;
  }

  pid_t pid_;
  int master_;
  bool ended_ = false;
  std::string shown_;
  std::size_t seen_ = 0;
};

TEST_F(HostSetup, CommandAsksOnTheTerminalWithoutEcho) {
  ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  const auto [pid, master] = start_on_terminal(arguments);
  ASSERT_GE(pid, 0);
  std::string shown;
  const std::pair<const char*, const char*> answers[] = {
      {"Host key of this PC: ", kKey}, {"Sunshine user name: ", kUser}, {"Sunshine password: ", kPassword}};
  for (const auto& [question, answer] : answers) {
    ASSERT_TRUE(read_until(master, shown, question)) << shown;
    // Typed only once echo is off: the line discipline echoes what comes before.
    ASSERT_TRUE(echo_goes_off(master));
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

// What was typed before a question is no answer to it: the terminal drops it when echo goes
// off, as password readers do (`printf 'k\nu\np\n' | script -qec tavrin-gateway-setup`).
TEST_F(HostSetup, CommandDropsWhatWasTypedBeforeTheQuestion) {
  ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  Owner owner(start_on_terminal(arguments, "k\nu\np\n"));
  ASSERT_TRUE(owner.started());
  owner.completes_the_set_up();
  if (HasFatalFailure()) return;
  expect_readable_by_the_gateway(kPort);
}

// Standard input that is no terminal (ssh without -t, a pipe) gets no questions, and what an
// owner types at it shows: before it reads, the set-up says on standard error what it reads
// there. Standard output is as ever; a terminal is asked instead, and not told this.
TEST_F(HostSetup, CommandSaysWhatItReadsFromStandardInputBeforeReading) {
  ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  const fs::path out = root() / "setup.out";
  const fs::path err = root() / "setup.err";
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  int input[2] = {-1, -1};
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test program has threads.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(arguments.argv()[0], arguments.argv(), arguments.envp());
    ::_exit(127);
  }
  ::close(input[0]);
  // Nothing is written to its input yet: the line comes before anything is read.
  const bool said = ::tavrin::testing::eventually([&] { return read(err) == kReadingInput; });
  const std::string values = lines(kKey, kUser, kPassword);
  const bool given = ::write(input[1], values.data(), values.size()) == static_cast<ssize_t>(values.size());
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(said) << read(err);
  ASSERT_TRUE(given);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(err);
  EXPECT_EQ(read(err), kReadingInput);
  EXPECT_EQ(read(out), "Wrote " + key_file().string() + "\nWrote " + credentials_file().string() +
                           "\nThe gateway for port 40000 can read both files.\n" + run_line(kPort));
  expect_readable_by_the_gateway(kPort);

  fs::remove_all(host_folder());
  ::tavrin::testing::ProgramArguments on_terminal(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  Owner owner(start_on_terminal(on_terminal));
  ASSERT_TRUE(owner.started());
  owner.completes_the_set_up();
  EXPECT_EQ(owner.shown().find("Standard input is no terminal"), std::string::npos) << owner.shown();
  EXPECT_NE(owner.shown().find(run_line(kPort).substr(0, run_line(kPort).size() - 1)), std::string::npos)
      << owner.shown();
}

// At a terminal a refused answer is said why and asked again, up to three answers per
// question; then the set-up ends with nothing written. An answer that fills a terminal line
// is refused too: the terminal dropped what went past its end.
TEST_F(HostSetup, CommandAsksARefusedAnswerAgainOnTheTerminal) {
  const std::string key = kKey;
  const std::string ends = "The host key of this PC ends with a blank (a space, a tab or another character that "
                           "shows as nothing); a host key has none.";
  const std::string begins = "The host key of this PC begins with a blank (a space, a tab or another character "
                             "that shows as nothing); a host key has none.";
  const std::string too_long = "The host key of this PC fills the terminal's whole line, so its end may have been "
                               "cut off: a value this long must be given on standard input.";
  constexpr const char* kKeyQuestion = "Host key of this PC: ";
  constexpr const char* kUserQuestion = "Sunshine user name: ";
  constexpr const char* kPasswordQuestion = "Sunshine password: ";
  struct Step {
    const char* question;
    std::string answer;
    std::string refusal;  // shown after the answer; none: taken
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string key;  // stored; none: nothing written, and the set-up said `ending`
    std::string ending;
  };
  const Case cases[] = {
      {"a key pasted with its line end: the extra Enter answers the user name",
       {{kKeyQuestion, key, ""},
        {kUserQuestion, "", "The Sunshine user name is empty."},
        {kUserQuestion, kUser, ""},
        {kPasswordQuestion, kPassword, ""}},
       key, ""},
      {"a colon in the user name",
       {{kKeyQuestion, key, ""},
        {kUserQuestion, "admin:x",
         "The Sunshine user name holds a colon (:), which ends a user name in Sunshine's sign-in; give Sunshine a "
         "user name without one."},
        {kUserQuestion, kUser, ""},
        {kPasswordQuestion, kPassword, ""}},
       key, ""},
      // A byte-order mark is skipped only where it starts standard input.
      {"a key refused three times",
       {{kKeyQuestion, key + " ", ends},
        {kKeyQuestion, "\xef\xbb\xbf" + key, begins},
        {kKeyQuestion, "", std::string(kEmptyHostKeyMessage)}},
       "", "Set-up cancelled: the host key of this PC was refused 3 times; nothing was written."},
      // A terminal line holds 4,095 bytes and drops the rest: a line that long may be cut.
      {"a paste longer than a terminal line, one that fills it, one a byte shorter",
       {{kKeyQuestion, std::string(5000, 'k'), too_long},
        {kKeyQuestion, std::string(4095, 'k'), too_long},
        {kKeyQuestion, std::string(4094, 'k'), ""},
        {kUserQuestion, kUser, ""},
        {kPasswordQuestion, kPassword, ""}},
       std::string(4094, 'k'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host_folder());
    ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
    Owner owner(start_on_terminal(arguments));
    ASSERT_TRUE(owner.started());
    for (const Step& step : c.steps) {
      ASSERT_TRUE(owner.answers(step.question, step.answer)) << owner.shown();
      if (!step.refusal.empty()) {
        ASSERT_TRUE(owner.sees(step.refusal)) << owner.shown();
      }
    }
    if (c.key.empty()) {
      ASSERT_TRUE(owner.sees(c.ending)) << owner.shown();
      EXPECT_EQ(owner.exit_code(), 1) << owner.shown();
      EXPECT_FALSE(fs::exists(key_file()));
      // Not asked for the rest.
      EXPECT_EQ(owner.shown().find(kUserQuestion), std::string::npos) << owner.shown();
    } else {
      ASSERT_TRUE(owner.sees("can read both files.")) << owner.shown();
      EXPECT_EQ(owner.exit_code(), 0) << owner.shown();
      auto secrets = read_host_secrets(host_folder(), kPort);
      ASSERT_TRUE(secrets) << secrets.error();
      EXPECT_EQ(*secrets->host_key, c.key);
      EXPECT_EQ(*secrets->sunshine, (records::SunshineCredentials{kUser, kPassword}));
    }
    expect_no_secret(owner.shown());
  }
}

// Ctrl-Z at a question, then fg, as an owner does it in an interactive shell: echo is on
// while the set-up is stopped, off again before it reads on.
TEST_F(HostSetup, CommandKeepsEchoOffAfterAStopAndFg) {
  ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  const auto [shell, master] = start_under_job_control(arguments);
  ASSERT_GE(shell, 0);
  std::string shown;
  auto type = [&](const std::string& text) {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  ASSERT_TRUE(read_until(master, shown, "Host key of this PC: ")) << shown;
  ASSERT_TRUE(echo_goes_off(master));
  // Ctrl-Z: the terminal stops the job; the shell puts its echo back.
  type("\x1a");
  ASSERT_TRUE(read_until(master, shown, kStoppedLine)) << shown;
  struct termios settings {};
  ASSERT_EQ(::tcgetattr(master, &settings), 0);
  EXPECT_TRUE(settings.c_lflag & ECHO);
  type("fg\n");
  // Echo goes off again before the set-up reads on; typed after that, nothing shows. The
  // question comes again (what a stop cut off is no answer).
  ASSERT_TRUE(echo_goes_off(master, std::chrono::seconds(10))) << shown;
  const std::size_t resumed = shown.size();
  ASSERT_TRUE(read_until(master, shown, "must be typed again")) << shown;
  const std::pair<const char*, const char*> answers[] = {
      {"Host key of this PC: ", kKey}, {"Sunshine user name: ", kUser}, {"Sunshine password: ", kPassword}};
  for (const auto& [question, answer] : answers) {
    ASSERT_TRUE(read_until(master, shown, question)) << shown;
    ASSERT_TRUE(echo_goes_off(master));
    type(std::string(answer) + "\n");
  }
  ASSERT_TRUE(read_until(master, shown, "can read both files.")) << shown;
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  expect_no_secret(shown.substr(resumed));
  ::close(master);
  expect_readable_by_the_gateway(kPort);
}

// A stop while an answer is half typed. The terminal drops the part of a line typed before
// Ctrl-Z; a stop sent by another process leaves it waiting, to be joined to what comes after
// (or read by the shell). Either way the set-up says that the answer must be typed again and
// asks again, and what it stores is the answer typed whole after the stop.
TEST_F(HostSetup, CommandAsksAgainForAnAnswerThatAStopCutOff) {
  struct Case {
    const char* what;
    bool under_shell;
    std::function<void(Owner&)> stop_and_go_on;
  };
  const Case cases[] = {
      {"Ctrl-Z, then fg", true,
       [](Owner& owner) {
         owner.type("\x1a");
         ASSERT_TRUE(owner.sees(kStoppedLine)) << owner.shown();
         owner.type("fg\n");
       }},
      {"SIGTTOU from another process, then fg", true,
       [](Owner& owner) {
         const pid_t job = ::tcgetpgrp(owner.master());
         ASSERT_GT(job, 0);
         ASSERT_EQ(::kill(-job, SIGTTOU), 0);
         ASSERT_TRUE(owner.sees(kStoppedLine)) << owner.shown();
         owner.type("fg\n");
       }},
      {"SIGSTOP and SIGCONT from another process", false,
       [](Owner& owner) {
         ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
         int status = 0;
         ASSERT_EQ(::waitpid(owner.pid(), &status, WUNTRACED), owner.pid());
         ASSERT_TRUE(WIFSTOPPED(status));
         ASSERT_EQ(::kill(owner.pid(), SIGCONT), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host_folder());
    ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
    Owner owner(c.under_shell ? start_under_job_control(arguments) : start_on_terminal(arguments));
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(owner.sees("Host key of this PC: ")) << owner.shown();
    ASSERT_TRUE(echo_goes_off(owner.master()));
    owner.type("FIRST-");
    c.stop_and_go_on(owner);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(owner.sees("The host key of this PC must be typed again: what was typed of it before the stop is "
                           "dropped."))
        << owner.shown();
    owner.completes_the_set_up();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(owner.shown().find("FIRST-"), std::string::npos) << owner.shown();
    expect_readable_by_the_gateway(kPort);
  }
}

// The three questions in their order, with the test's answers.
constexpr std::pair<const char*, const char*> kQuestions[] = {
    {"Host key of this PC: ", kKey}, {"Sunshine user name: ", kUser}, {"Sunshine password: ", kPassword}};

// At a terminal only Enter ends an answer. Ctrl-D after part of one hands read() that part,
// and a second Ctrl-D ends the input: the set-up is cancelled with nothing written, at each
// question, instead of storing a part that the owner, with echo off, never saw.
TEST_F(HostSetup, CommandCancelsWhenTheInputEndsInsideAnAnswer) {
  struct Case {
    std::size_t question;  // in kQuestions; those before it are answered
    std::string typed;
  };
  const Case cases[] = {
      {0, "new-pa\x04\x04"},
      {1, "new-pa\x04\x04"},
      {2, "new-pa\x04\x04"},
      {2, "\x04"},  // nothing typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kQuestions[c.question].first) + ::testing::PrintToString(c.typed));
    fs::remove_all(host_folder());
    ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
    Owner owner(start_on_terminal(arguments));
    ASSERT_TRUE(owner.started());
    for (std::size_t i = 0; i < c.question; ++i) {
      ASSERT_TRUE(owner.answers(kQuestions[i].first, kQuestions[i].second)) << owner.shown();
    }
    ASSERT_TRUE(owner.sees(kQuestions[c.question].first)) << owner.shown();
    ASSERT_TRUE(echo_goes_off(owner.master()));
    owner.type(c.typed);
    ASSERT_TRUE(owner.sees("\nSet-up cancelled: the input ended.")) << owner.shown();
    EXPECT_EQ(owner.exit_code(), 1) << owner.shown();
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_FALSE(fs::exists(credentials_file()));
    // Not asked for the rest, and nothing else said.
    EXPECT_TRUE(owner.shown().ends_with("Set-up cancelled: the input ended.\r\n")) << owner.shown();
    EXPECT_EQ(owner.shown().find("new-pa"), std::string::npos) << owner.shown();
  }
}

// The set-up started directly on a terminal of its own, with no shell to put the terminal's
// settings back after it, for tests that end it by a signal: its end is waited for here.
// Signals in `ignored` are ignored in it (as nohup leaves SIGHUP); every other one is at its
// default and none is blocked, whatever the test program does with them.
class DirectlyOnTerminal {
 public:
  DirectlyOnTerminal(::tavrin::testing::ProgramArguments& arguments, std::vector<int> ignored = {}) {
    int terminal = -1;
    if (::openpty(&master_, &terminal, nullptr, nullptr, nullptr) != 0) return;
    if (::tcgetattr(terminal, &before_) != 0) {
      ::close(terminal);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the test program has threads.
      ::close(master_);
      ::login_tty(terminal);
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &action, nullptr);
      action.sa_handler = SIG_IGN;
      for (int s : ignored) ::sigaction(s, &action, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(arguments.argv()[0], arguments.argv(), arguments.envp());
      ::_exit(127);
    }
    ::close(terminal);
  }
  ~DirectlyOnTerminal() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  DirectlyOnTerminal(const DirectlyOnTerminal&) = delete;
  DirectlyOnTerminal& operator=(const DirectlyOnTerminal&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  const std::string& shown() const { return shown_; }

  // Waits until `question` shows and echo is off: the set-up is then reading its answer.
  bool asks(std::string_view question) { return read_until(master_, shown_, question) && echo_goes_off(master_); }
  void type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits for the set-up's end: its wait status.
  int status() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    ended_ = true;
    return status;
  }
  // Expects the terminal's settings from before the start back, echo among them.
  void expect_settings_back() const {
    struct termios now {};
    ASSERT_EQ(::tcgetattr(master_, &now), 0);
    EXPECT_TRUE(now.c_lflag & ECHO);
    EXPECT_EQ(now.c_iflag, before_.c_iflag);
    EXPECT_EQ(now.c_oflag, before_.c_oflag);
    EXPECT_EQ(now.c_cflag, before_.c_cflag);
    EXPECT_EQ(now.c_lflag, before_.c_lflag);
    EXPECT_EQ(std::vector<cc_t>(std::begin(now.c_cc), std::end(now.c_cc)),
              std::vector<cc_t>(std::begin(before_.c_cc), std::end(before_.c_cc)));
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  struct termios before_ {};
  bool ended_ = false;
  std::string shown_;
};

// A signal's name, the real-time ones by their place from SIGRTMIN or SIGRTMAX.
std::string signal_name(int signal_number) {
  if (const char* abbreviation = ::sigabbrev_np(signal_number)) return std::string("SIG") + abbreviation;
  if (signal_number == SIGRTMAX) return "SIGRTMAX";
  return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
}

// A signal that ends the set-up while it asks, sent by another process to a set-up started
// directly on a terminal (no interactive shell puts the settings back after it): the terminal
// has all its settings back, echo included, and the set-up ended by that same signal, so its
// parent sees which. Each is sent at one of the three questions in turn.
TEST_F(HostSetup, CommandGivesTheTerminalItsSettingsBackWhenASignalEndsIt) {
  std::vector<int> signals = {SIGUSR1, SIGALRM, SIGXCPU,   SIGVTALRM, SIGTERM, SIGHUP,  SIGINT,
                              SIGQUIT, SIGTRAP, SIGABRT,   SIGUSR2,   SIGPIPE, SIGPROF, SIGXFSZ,
                              SIGIO,   SIGPWR,  SIGSTKFLT, SIGSYS,    SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer holds these with handlers of its own, which stay its own.
  signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
#endif
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const int signal_number = signals[i];
    const std::size_t question = i % std::size(kQuestions);
    SCOPED_TRACE(signal_name(signal_number) + " at " + kQuestions[question].first);
    fs::remove_all(host_folder());
    ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
    DirectlyOnTerminal set_up(arguments);
    ASSERT_TRUE(set_up.started());
    for (std::size_t q = 0; q < question; ++q) {
      ASSERT_TRUE(set_up.asks(kQuestions[q].first)) << set_up.shown();
      set_up.type(std::string(kQuestions[q].second) + "\n");
    }
    ASSERT_TRUE(set_up.asks(kQuestions[question].first)) << set_up.shown();
    ASSERT_EQ(::kill(set_up.pid(), signal_number), 0);
    const int status = set_up.status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "wait status " << status;
    set_up.expect_settings_back();
    EXPECT_FALSE(fs::exists(key_file()));
  }
}

// Signals ignored when the set-up starts stay ignored while it asks: under nohup a hang-up,
// in a script's background job an interrupt or a quit, does not end it.
TEST_F(HostSetup, CommandLeavesIgnoredSignalsIgnoredWhileItAsks) {
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT};
  ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, environment());
  DirectlyOnTerminal set_up(arguments, std::vector<int>(std::begin(ignored), std::end(ignored)));
  ASSERT_TRUE(set_up.started());
  for (std::size_t q = 0; q < std::size(kQuestions); ++q) {
    ASSERT_TRUE(set_up.asks(kQuestions[q].first)) << set_up.shown();
    ASSERT_EQ(::kill(set_up.pid(), ignored[q]), 0);
    set_up.type(std::string(kQuestions[q].second) + "\n");
  }
  const int status = set_up.status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  set_up.expect_settings_back();
  expect_readable_by_the_gateway(kPort);
}

// A continue, or a stop and fg, that lands as a question ends, after the terminal has its
// settings back and before the guard's handlers are gone, would run the handler that turns
// echo off again: echo would stay off after the set-up. The test build's seam sends the
// signal at that very instant at the end of each question.
TEST_F(HostSetup, CommandLeavesEchoOnWhenAContinueLandsAsAQuestionEnds) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "the signal at that instant is a test seam";
#else
  struct Case {
    const char* what;
    int signal;
    bool under_shell;  // a stop stops only a job whose shell can continue it
  };
  const Case cases[] = {
      {"SIGCONT, directly on the terminal", SIGCONT, false},
      {"Ctrl-Z's SIGTSTP, then fg", SIGTSTP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host_folder());
    auto env = environment();
    env["TAVRIN_TEST_PROMPT_SIGNAL"] = std::to_string(c.signal);
    ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, env);
    Owner owner(c.under_shell ? start_under_job_control(arguments) : start_on_terminal(arguments));
    ASSERT_TRUE(owner.started());
    for (const auto& [question, answer] : kQuestions) {
      ASSERT_TRUE(owner.answers(question, answer)) << owner.shown();
      if (c.under_shell) {
        ASSERT_TRUE(owner.sees(kStoppedLine)) << owner.shown();
        owner.type("fg\n");
      }
    }
    ASSERT_TRUE(owner.sees("can read both files.")) << owner.shown();
    EXPECT_EQ(owner.exit_code(), 0) << owner.shown();
    struct termios settings {};
    ASSERT_EQ(::tcgetattr(owner.master(), &settings), 0);
    EXPECT_TRUE(settings.c_lflag & ECHO);
    expect_readable_by_the_gateway(kPort);
  }
#endif
}

// A core file of the set-up, taken once it has wiped what it held, would show any copy of a
// value left on the stack or in the vector registers. The test build's probe looks there
// right after the wipe, for short values (held in a string's own buffer, copied wherever
// the string goes) and long ones, read from standard input and asked on a terminal.
TEST_F(HostSetup, CommandLeavesNoValueOnTheStackOrInTheRegisters) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "the probe is a test seam";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer may keep a function's locals on a stack of its own";
#else
  struct Values {
    std::string key, user, password;
  };
  const Values sets[] = {{"k7f3a9c", "owner-4d2b", "pw-8e6f-x1"}, {kKey, kUser, kPassword}};
  for (const Values& values : sets) {
    for (const bool on_terminal : {false, true}) {
      SCOPED_TRACE(values.key + (on_terminal ? " on a terminal" : " on standard input"));
      fs::remove_all(host_folder());
      auto env = environment();
      env["TAVRIN_TEST_RESIDUE"] = values.key + "\n" + values.user + "\n" + values.password;
      std::string said;
      if (on_terminal) {
        ::tavrin::testing::ProgramArguments arguments(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, env);
        Owner owner(start_on_terminal(arguments));
        ASSERT_TRUE(owner.started());
        ASSERT_TRUE(owner.answers("Host key of this PC: ", values.key)) << owner.shown();
        ASSERT_TRUE(owner.answers("Sunshine user name: ", values.user)) << owner.shown();
        ASSERT_TRUE(owner.answers("Sunshine password: ", values.password)) << owner.shown();
        ASSERT_TRUE(owner.sees("Residue probe: ")) << owner.shown();
        EXPECT_EQ(owner.exit_code(), 0) << owner.shown();
        said = owner.shown();
      } else {
        const ProgramOutput done = run_program(TAVRIN_SETUP_EXECUTABLE, {std::to_string(kPort)}, env,
                                               lines(values.key, values.user, values.password));
        EXPECT_EQ(done.exit_code, 0) << done.err;
        said = done.err;
      }
      // The probe looked (a seam that never ran finds nothing either), and found nothing.
      EXPECT_NE(said.find("Residue probe: "), std::string::npos) << said;
      EXPECT_EQ(said.find("Residue: "), std::string::npos) << said;
    }
  }
#endif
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
