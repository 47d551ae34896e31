#pragma once
// The dotted-decimal text of an IPv4 address.
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"

namespace tavrin::records {

// Exactly four decimal numbers of one to three digits separated by single dots, each at
// most 255 and without a leading zero (the single digit "0" aside), at most 15 characters
// in all; nothing else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// "100.64.0.7": no leading zeros.
std::string ipv4_text(const Ipv4Address& address);

}  // namespace tavrin::records
