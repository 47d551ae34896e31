#pragma once
// One desktop instance per application identifier and user. The first start listens on an
// abstract Unix socket named after both; a later start hands its arguments and working
// directory to it and ends. Only peers of the same user are heard (SO_PEERCRED).
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"

namespace tavrin::shell {

// What a second start hands over. The running instance reads it but acts on neither part.
struct SecondStart {
  std::vector<std::string> args;
  std::string working_dir;
};

// The abstract socket name (without its leading NUL): "tavrin-instance/<identifier>/<uid>",
// with "/<tag>" appended when a tag is given (tests run instances side by side).
std::string instance_socket_name(std::string_view identifier, uid_t uid, std::string_view tag = {});

// This process holds the name; `listener` accepts the later starts.
struct FirstInstance {
  platform::UniqueFd listener;
};
// Another process holds the name. `handed_over` tells whether it took the hand-over; the
// caller ends either way.
struct LaterInstance {
  bool handed_over = false;
};
// The name could not be claimed for another reason (no socket at all): the process runs
// on without single-instance enforcement.
struct NoInstanceGuard {
  std::string reason;
};
using InstanceClaim = std::variant<FirstInstance, LaterInstance, NoInstanceGuard>;

InstanceClaim claim_instance(const std::string& name, const SecondStart& self);

// Serialised form of a hand-over: the working directory, then each argument, each ended
// by a NUL byte. Reading fails on a message that does not end in NUL.
std::string encode_second_start(const SecondStart& start);
bool decode_second_start(std::string_view bytes, SecondStart& out);

// Watches the listener on the GTK main context; every hand-over from a peer of this user
// reaches `on_second_start` on the main thread. The watch lives as long as the process.
void watch_second_starts(FirstInstance instance, std::function<void(SecondStart)> on_second_start);

}  // namespace tavrin::shell
