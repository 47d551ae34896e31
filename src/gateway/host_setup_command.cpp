#include "gateway/host_setup_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "gateway/host_data_folder.h"
#include "gateway/host_files.h"
#include "gateway/host_setup.h"
#include "gateway/host_setup_folder.h"
#include "gateway/host_setup_values.h"
#include "platform/secret_input.h"
#include "shell/command_line.h"

namespace tavrin::gateway {
namespace {

constexpr std::string_view kUsage =
    "Usage: tavrin-gateway-setup [--replace] [port]\n"
    "       tavrin-gateway-setup --check [port]\n"
    "       tavrin-gateway-setup --help | --version\n"
    "\n"
    "Sets up this gaming PC for the gateway (tavrin-host --gateway [port]): writes the\n"
    "host key of this PC and Sunshine's web-API user name and password into the files the\n"
    "gateway reads, protected for the current user.\n"
    "\n"
    "  port           Sunshine's port setting, from 1030 to 65514 (default 39241)\n"
    "  --replace      replace files that already hold other content; the host key is\n"
    "                 shared by every port, so restart the gateway of each port after it\n"
    "                 (it says which: systemctl --user restart tavrin-gateway@<port>)\n"
    "  --check        say, per file, whether the gateway can read it; writes nothing\n"
    "  --help, -h     show this text\n"
    "  --version, -V  show the version\n"
    "\n"
    "On a terminal it asks for the three values without showing them; what was typed\n"
    "before a question is dropped. A refused answer is asked again (three tries in all),\n"
    "and so is one that a stop (Ctrl-Z) cut off. A terminal line holds at most 4,095\n"
    "bytes: give a longer value on standard input. Otherwise it says on standard error\n"
    "that it reads three lines from standard input: the host key, the user name, the\n"
    "password (over ssh, run it with ssh -t to be asked at a terminal instead).\n"
    "A line may end with CR LF (a file saved on Windows): the CR is part of the line end.\n"
    "A byte-order mark that starts the input (a file saved as UTF-8 with BOM) is skipped.\n"
    "Refused before anything is written: a host key with a blank (a space, a tab, a\n"
    "zero-width character ...) at either end, a control character in any value, a colon\n"
    "in the user name, an empty user name or password, and a value that is not UTF-8.\n"
    "The files live in TavrinControl in the folder that LOCALAPPDATA names (unset:\n"
    "$XDG_DATA_HOME, else ~/.local/share; an empty or relative value counts as unset).\n"
    "TavrinControl must be yours and closed to other users' writes (chmod go-w); one\n"
    "set-up at a time changes it.\n"
    "Both files are written before either is put in place: a failed set-up changes\n"
    "neither (or names the one it could not put back). Done, it names the files and ends\n"
    "with the command that runs the gateway (systemctl --user enable --now\n"
    "tavrin-gateway@<port>); after --replace the restart comes last. Where --replace\n"
    "finds the protection key missing, it makes a new one and says so: the player build's\n"
    "saved sign-in no longer opens then.\n"
    "\n"
    "Exit codes: 0 done, 1 failure, 2 bad usage.\n";

constexpr std::string_view kThreeLinesMessage =
    "Expected three lines on standard input: the host key, Sunshine's user name and its password.";

constexpr std::string_view kStandardInputLine =
    "Standard input is no terminal: reading the host key of this PC, the Sunshine user name and the Sunshine "
    "password from it, one value a line.";

struct Request {
  enum class Action { set_up, check, help, version } action = Action::set_up;
  bool replace = false;
  std::uint16_t port = kDefaultPort;
};

void print_line(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

int usage_error(std::string_view message) {
  print_line(stderr, message);
  print_line(stderr, "Run tavrin-gateway-setup --help for its usage.");
  return kSetupUsageExitCode;
}

// The request, or the exit code of a usage error already reported.
std::variant<Request, int> read_arguments(std::span<const std::string_view> args) {
  Request request;
  std::optional<std::string_view> port_text;
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      request.action = Request::Action::help;
      return request;
    }
    if (arg == "--version" || arg == "-V") {
      request.action = Request::Action::version;
      return request;
    }
    if (arg == "--replace") {
      request.replace = true;
    } else if (arg == "--check") {
      request.action = Request::Action::check;
    } else if (arg.starts_with("--")) {
      return usage_error("Unknown option: " + std::string(arg));
    } else if (port_text) {
      return usage_error("Give at most one port.");
    } else {
      port_text = arg;
    }
  }
  if (request.action == Request::Action::check && request.replace) {
    return usage_error("--check writes nothing: it takes no --replace.");
  }
  if (port_text) {
    auto port = shell::parse_gateway_port(*port_text);
    if (!port) {
      print_line(stderr, shell::kBadGatewayPortMessage);
      return kSetupUsageExitCode;
    }
    request.port = *port;
  }
  return request;
}

int check(std::uint16_t port) {
  auto checked = check_host_files(host_data_folder(), port);
  if (!checked) {
    print_line(stderr, checked.error());
    return kSetupFailedExitCode;
  }
  if (checked->folder_problem) print_line(stdout, *checked->folder_problem);
  print_line(stdout, describe_host_file(checked->host_key));
  print_line(stdout, describe_host_file(checked->credentials));
  if (checked->host_key.state == HostFileState::damaged || checked->credentials.state == HostFileState::damaged) {
    print_line(stdout, protection_key_hint());
  }
  if (!checked->ready()) {
    print_line(stdout, "The gateway for port " + std::to_string(port) + " cannot start with these files.");
    return kSetupFailedExitCode;
  }
  print_line(stdout, "The gateway for port " + std::to_string(port) + " can read both files.");
  return 0;
}

struct Entered {
  SecretText host_key;
  SecretText username;
  SecretText password;
};

// How many answers to one question a terminal may give before the set-up ends: enough to
// mend a slip (a key pasted with its line end, whose extra Enter answers the next
// question), few enough that a script typing into a terminal stops soon.
constexpr int kTriesPerQuestion = 3;

// The three values in the order they are asked: the question on a terminal, and the value's
// name for the messages about it.
struct Asked {
  std::string_view question;
  std::string_view name;  // "host key of this PC": "The " or "the " goes before it
};
constexpr Asked kAsked[] = {{"Host key of this PC: ", "host key of this PC"},
                            {"Sunshine user name: ", "Sunshine user name"},
                            {"Sunshine password: ", "Sunshine password"}};

// Why the `index`th value (the host key, the user name, the password) cannot work, or
// nothing. Each is judged as soon as it is entered, so that an owner does not type the
// rest in vain.
std::optional<std::string> refusal_of(std::size_t index, std::string_view value) {
  switch (index) {
    case 0: return host_key_refusal(value);
    case 1: return sunshine_value_refusal(SunshineValue::user_name, value);
    default: return sunshine_value_refusal(SunshineValue::password, value);
  }
}

// The same for an answer typed on a terminal, which also cannot be longer than a terminal
// line: the terminal dropped whatever was pasted past its end.
std::optional<std::string> terminal_refusal_of(std::size_t index, std::string_view value) {
  if (value.size() >= platform::kTerminalLineLimit) {
    return "The " + std::string(kAsked[index].name) +
           " fills the terminal's whole line, so its end may have been cut off: a value this long must be given "
           "on standard input.";
  }
  return refusal_of(index, value);
}

// The three values asked on the terminal. A refused answer is said why and asked again, up
// to kTriesPerQuestion answers; an answer that a stop cut off is asked again, without
// counting. Nothing when the input ended, the terminal failed, or a value was refused every
// time (reported here).
std::optional<Entered> ask_on_terminal(platform::SecretPrompt& terminal, std::uint16_t port,
                                       const std::filesystem::path& folder) {
  Entered entered;
  SecretText* const answers[] = {&entered.host_key, &entered.username, &entered.password};
  terminal.say("Setting up the gateway for port " + std::to_string(port) + " in " + folder.string() +
               ".\nNothing you type is shown.\n");
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    const std::string name(kAsked[i].name);
    const std::string after_stop =
        "The " + name + " must be typed again: what was typed of it before the stop is dropped.";
    for (int tries = 1;; ++tries) {
      auto line = terminal.ask(kAsked[i].question, after_stop);
      if (!line) {
        print_line(stderr, line.error());
        return std::nullopt;
      }
      if (!*line) {
        print_line(stderr, "Set-up cancelled: the input ended.");
        return std::nullopt;
      }
      *answers[i] = std::move(**line);
      auto refusal = terminal_refusal_of(i, answers[i]->text());
      if (!refusal) break;
      answers[i]->wipe();
      print_line(stderr, *refusal);
      if (tries == kTriesPerQuestion) {
        print_line(stderr, "Set-up cancelled: the " + name + " was refused " + std::to_string(kTriesPerQuestion) +
                               " times; nothing was written.");
        return std::nullopt;
      }
    }
  }
  return entered;
}

// The three values as lines of standard input; nothing when the input ended early or a
// value cannot work (reported here).
std::optional<Entered> read_from_standard_input() {
  // Nothing is asked here, and what is typed shows: whoever types at it (ssh without -t,
  // say) learns at least what it waits for.
  print_line(stderr, kStandardInputLine);
  Entered entered;
  SecretText* const answers[] = {&entered.host_key, &entered.username, &entered.password};
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    // A byte-order mark at the very start is the encoding mark of a file saved as "UTF-8
    // with BOM" (Notepad's default for years), not part of the key.
    auto line = platform::read_secret_line(
        STDIN_FILENO, i == 0 ? platform::ByteOrderMark::skipped : platform::ByteOrderMark::kept);
    if (!line) {
      print_line(stderr, "Standard input: " + line.error());
      return std::nullopt;
    }
    if (!*line) {
      print_line(stderr, kThreeLinesMessage);
      return std::nullopt;
    }
    *answers[i] = std::move(**line);
    if (auto refusal = refusal_of(i, answers[i]->text())) {
      print_line(stderr, *refusal);
      return std::nullopt;
    }
  }
  return entered;
}

// The three values, asked on the terminal or read from standard input.
std::optional<Entered> enter_secrets(std::uint16_t port, const std::filesystem::path& folder) {
  if (auto terminal = platform::SecretPrompt::for_standard_input()) return ask_on_terminal(*terminal, port, folder);
  return read_from_standard_input();
}

// The command that runs the gateway of `port` as a service, now and at every log-in.
std::string start_gateway_line(std::uint16_t port) {
  return "Run the gateway for port " + std::to_string(port) +
         ", and at every log-in: systemctl --user enable --now tavrin-gateway@" + std::to_string(port);
}

int set_up(const Request& request) {
  const auto folder = host_data_folder();
  if (!folder) {
    print_line(stderr, kLocalStorageUnavailableMessage);
    return kSetupFailedExitCode;
  }
  // A folder that could not take the files, or a port that is set up already, is refused
  // before anything is asked.
  if (auto usable = check_host_folder_for_setup(*folder); !usable) {
    print_line(stderr, usable.error());
    return kSetupFailedExitCode;
  }
  const HostFilePaths paths = host_file_paths(*folder, request.port);
  struct stat info {};
  if (!request.replace && ::lstat(paths.credentials.c_str(), &info) == 0) {
    print_line(stderr, host_file_exists_message(paths.credentials));
    return kSetupFailedExitCode;
  }
  auto entered = enter_secrets(request.port, *folder);
  if (!entered) return kSetupFailedExitCode;
  const SecretText credentials = sunshine_credentials_json(entered->username.text(), entered->password.text());
  entered->username.wipe();
  entered->password.wipe();
  auto written = write_host_files(folder, entered->host_key.text(), credentials.text(), request.port,
                                  request.replace ? ExistingHostFiles::replace : ExistingHostFiles::keep);
  entered->host_key.wipe();
  if (!written) {
    print_line(stderr, written.error());
    return kSetupFailedExitCode;
  }
  for (const WrittenHostFile* file : {&written->host_key, &written->credentials}) {
    print_line(stdout, (file->unchanged ? "Kept " : "Wrote ") + file->path.string() +
                           (file->unchanged ? " (it already holds this content)" : ""));
  }
  if (written->new_protection_key) print_line(stdout, new_protection_key_message(*written->new_protection_key));
  print_line(stdout, "The gateway for port " + std::to_string(request.port) + " can read both files.");
  // A running gateway goes on with the files it read, and enabling it does not restart it:
  // after --replace the restart is what must not be missed, so it comes last.
  print_line(stdout, start_gateway_line(request.port));
  if (request.replace) print_line(stdout, restart_after_replace(request.port, written->host_key.held_before));
  return 0;
}

}  // namespace

int run_host_setup_command(std::span<const std::string_view> args, std::string_view version_line) {
  auto read = read_arguments(args);
  if (const int* exit_code = std::get_if<int>(&read)) return *exit_code;
  const Request& request = std::get<Request>(read);
  switch (request.action) {
    case Request::Action::help:
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kSetupFailedExitCode;
    case Request::Action::version:
      std::fwrite(version_line.data(), 1, version_line.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kSetupFailedExitCode;
    case Request::Action::check:
      return check(request.port);
    case Request::Action::set_up:
      return set_up(request);
  }
  return kSetupFailedExitCode;
}

}  // namespace tavrin::gateway
