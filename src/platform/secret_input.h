#pragma once
// Reading secrets typed by the user or piped in: never from the command line or the
// environment, where other processes of the machine could read them.
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/expected.h"
#include "base/wipe.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {

// The longest line taken: a host key or a password is far shorter; this only bounds memory.
inline constexpr std::size_t kSecretLineLimit = 64 * 1024;

// The longest line a terminal takes in its usual (canonical) mode: Linux's line discipline
// keeps 4,095 bytes of a line, drops whatever is typed or pasted past them and still takes
// the line end. So a line read from a terminal that is this long may have lost its end.
inline constexpr std::size_t kTerminalLineLimit = 4095;

// What is done with a byte-order mark (EF BB BF) at the start of a line.
enum class ByteOrderMark {
  kept,     // it is the line's, for the caller to judge
  skipped,  // the line starts a file, where it is the file's encoding mark ("UTF-8 with BOM")
};

// Reads one line from `fd`: its bytes up to the line feed, which is dropped, and a carriage
// return right before it (a file saved on Windows ends its lines with CR LF); nothing else
// is trimmed but, where `mark` says so, a byte-order mark that begins the line. A last line
// without a line feed counts (a file's often has none); nothing when the input has ended
// before any byte. Fails on a read error or a line longer than the limit. Reads a byte at a
// time, so nothing past the line is taken from the descriptor.
Result<std::optional<SecretText>> read_secret_line(int fd, ByteOrderMark mark = ByteOrderMark::kept);

// The user's terminal, for questions whose answers are not shown.
class SecretPrompt {
 public:
  // The controlling terminal (/dev/tty) when standard input is a terminal, else standard
  // input itself when it is one; nothing when standard input is not a terminal.
  static std::optional<SecretPrompt> for_standard_input();

  // The terminal read from `read_fd` and written to `write_fd`, neither of them owned.
  static SecretPrompt on(int read_fd, int write_fd);

  // Writes `question` to the terminal, reads one line with echo turned off, restores the
  // terminal's settings and ends the line that the user's Enter did not show. An answer
  // counts only when Enter (a line feed) ends it: nothing when the input ended first, also
  // after part of an answer (Ctrl-D hands read() the part typed, a second one ends the
  // input), whose bytes are wiped; the user, who saw nothing, cannot tell what a part holds.
  // A signal whose default action ends the process (terminate or dump core), arriving
  // meanwhile, gives the terminal its settings back first, then ends the process as that
  // action would, by the same signal. Only signals at their default action are caught so:
  // an ignored one stays ignored, and another's handler stays in place.
  // Input already waiting when echo goes off (typed, or piped into the terminal, before the
  // question) is dropped, as password readers do: only what is typed after the question
  // answers it.
  // A stop meanwhile (Ctrl-Z, SIGTTIN, SIGTTOU, or SIGSTOP from another process) gives the
  // terminal its settings back for as long as the process is stopped; when it goes on, echo
  // is off again before the next byte is read. The terminal drops the part of a line typed
  // before Ctrl-Z (and a SIGSTOP leaves it waiting, to be joined to what comes after), so
  // whatever was typed of the answer before any stop is dropped, `after_stop` is written on
  // a line of its own and the question is asked again: an answer is always one line typed
  // whole after the last stop. When echo cannot be turned off, nothing is read and the
  // answer is a failure: a secret is never read with echo on.
  Result<std::optional<SecretText>> ask(std::string_view question, std::string_view after_stop);

  // Writes `text` to the terminal.
  void say(std::string_view text);

 private:
  SecretPrompt(UniqueFd owned, int read_fd, int write_fd)
      : owned_(std::move(owned)), read_fd_(read_fd), write_fd_(write_fd) {}
  UniqueFd owned_;
  int read_fd_;
  int write_fd_;
};

}  // namespace tavrin::platform
