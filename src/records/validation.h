#pragma once
// The checks every seat and every set of preferences passes before it is stored or used.
// Each returns success or one sentence for the user, and changes nothing.
#include <string_view>

#include "base/expected.h"
#include "records/records.h"

namespace tavrin::records {

// Format and address, port and frame limit, label, games one by one, their count, the
// desktop: the first failing check gives the result.
Result<void> validate_seat(const Seat& seat);
// "Choose a supported resolution and a bitrate between 5 and 25 Mbps." unless the
// resolution is 1920x1080, 1280x720 or 1366x768 and the bitrate 5000 to 25000 kbit/s.
Result<void> validate_preferences(const Preferences& preferences);
// True when a code point of `text` is below U+0020 or in U+007F..U+009F.
bool has_control_chars(std::string_view text);

}  // namespace tavrin::records
