#pragma once
// Reading the records from JSON. Every reader takes a record in object form (its keys) or
// in array form (its field values in field order); a `Login` only as an object. Seat and
// Preferences refuse keys of their own; every other record skips them. Reading checks the
// shape and the widths of the fields only: the rules on values are validate_seat's and
// validate_preferences'.
#include <string_view>

#include "base/expected.h"
#include "json/source.h"
#include "json/value.h"
#include "records/records.h"

namespace tavrin::records {

// From JSON text that holds exactly one value with only white space around it. A failure
// ends with " at line L column C", where reading stopped.
Result<Seat> json_read_seat(std::string_view text);
Result<Player> json_read_player(std::string_view text);
Result<SunshineCredentials> json_read_sunshine_credentials(std::string_view text);

// From a parsed value (a command argument, an account-service answer). A failure has no
// position.
Result<Seat> read_seat_value(const json::Value& value);
Result<Preferences> read_preferences_value(const json::Value& value);
Result<Account> read_account_value(const json::Value& value);
// The token and the account's members beside it in one object.
Result<Login> read_login_value(const json::Value& value);
Result<ConnectionDetails> read_connection_details_value(const json::Value& value);

// The readers of each record from either source, for records nested in other JSON.
json::ReadResult<Seat> read_seat(json::Source& source);
json::ReadResult<Preferences> read_preferences(json::Source& source);
json::ReadResult<Player> read_player(json::Source& source);
json::ReadResult<Account> read_account(json::Source& source);
json::ReadResult<ConnectionDetails> read_connection_details(json::Source& source);
json::ReadResult<SunshineCredentials> read_sunshine_credentials(json::Source& source);
// An IPv4 address as a dotted-decimal string.
json::ReadResult<Ipv4Address> read_ipv4(json::Source& source);

}  // namespace tavrin::records
