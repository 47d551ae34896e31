/*
 * Reads each record from JSON by pairing a RecordShape with a callback. The shape names the keys
 * in field order, and the callback reads field number i into the matching member. The local
 * read_record template builds an empty record, lets Source::read_record drive the callback once
 * per field, and returns the record only when that read succeeded. The json_read_* and *_value
 * wrappers hand these readers to json::read_from_text and json::read_from_value. read_login_value
 * works differently: it takes the token out of the object itself and reads the remaining members
 * as an Account.
 */
#include "records/readers.h"

#include "json/messages.h"
#include "records/endpoint_addr_json.h"
#include "records/ipv4.h"

namespace tavrin::records {
namespace {

using json::read_into;
using json::read_optional;
using json::ReadResult;
using json::RecordShape;
using json::Source;

// Sets bit i of a mask, which marks the field at index i of a key list. For example, bit(6) in
// kSeatShape is "desktop".
constexpr std::uint32_t bit(int i) { return 1u << i; }

constexpr std::string_view kSeatKeys[] = {"format", "label", "address", "port", "maxFps", "games", "desktop"};
// Seat and Preferences are the only shapes whose third member is true, and they mark the same
// fields in both masks. Player and Account mark their optional seat in the first mask only.
constexpr RecordShape kSeatShape{"Seat", kSeatKeys, true, bit(6), bit(6)};

constexpr std::string_view kPreferencesKeys[] = {"resolution", "bitrate",  "stats",
                                                 "controllers", "limitFps", "windowed"};
// bit(4) | bit(5) marks "limitFps" and "windowed".
constexpr RecordShape kPreferencesShape{"Preferences", kPreferencesKeys, true, bit(4) | bit(5), bit(4) | bit(5)};

constexpr std::string_view kPlayerKeys[] = {"seat", "preferences", "favorites", "recentGames"};
constexpr RecordShape kPlayerShape{"Player", kPlayerKeys, false, bit(0), 0};

constexpr std::string_view kAccountKeys[] = {"username", "seat"};
constexpr RecordShape kAccountShape{"Account", kAccountKeys, false, bit(1), 0};

constexpr std::string_view kConnectionDetailsKeys[] = {"endpoint", "ticket"};
constexpr RecordShape kConnectionDetailsShape{"ConnectionDetails", kConnectionDetailsKeys, false, 0, 0};

constexpr std::string_view kSunshineCredentialsKeys[] = {"username", "password"};
constexpr RecordShape kSunshineCredentialsShape{"SunshineCredentials", kSunshineCredentialsKeys, false, 0, 0};

// Runs a record's field readers over `shape`; the record is returned only when all of it
// was read.
template <class Record, class Fields>
ReadResult<Record> read_record(Source& source, const RecordShape& shape, Fields fields) {
  Record record;
  // The callback captures the record by reference, so fields are written into this local as they
  // are read. On failure the partly filled record is dropped and only the error is returned.
  auto read = source.read_record(shape, [&](std::size_t field, Source& value) { return fields(record, field, value); });
  if (!read) return Unexpected(std::move(read).error());
  return record;
}

}  // namespace

ReadResult<Ipv4Address> read_ipv4(Source& source) {
  auto text = source.read_string("IPv4 address");
  if (!text) return Unexpected(std::move(text).error());
  auto address = parse_ipv4(*text);
  // A string that is not strict dotted-decimal (see parse_ipv4) fails here, placed at the source.
  if (!address) return Unexpected(source.place(json::ReadError{"invalid IPv4 address syntax"}));
  return *address;
}

ReadResult<Seat> read_seat(Source& source) {
  return read_record<Seat>(source, kSeatShape, [](Seat& seat, std::size_t field, Source& value) -> ReadResult<void> {
    // The cases follow kSeatKeys. The default is field 6, "desktop", which goes through
    // read_optional and ends up either an empty optional or a string.
    switch (field) {
      case 0: return read_into(seat.format, json::read_u8(value));
      case 1: return read_into(seat.label, json::read_string(value));
      case 2: return read_into(seat.address, read_ipv4(value));
      // read_u16 and read_u8 check the width only. A port of 70000 fails here, but a port of 0
      // does not.
      case 3: return read_into(seat.port, json::read_u16(value));
      case 4: return read_into(seat.maxFps, json::read_u8(value));
      case 5: return read_into(seat.games, json::read_string_list(value));
      default: return read_into(seat.desktop, read_optional(value, json::read_string));
    }
  });
}

ReadResult<Preferences> read_preferences(Source& source) {
  return read_record<Preferences>(
      source, kPreferencesShape, [](Preferences& preferences, std::size_t field, Source& value) -> ReadResult<void> {
        switch (field) {
          case 0: return read_into(preferences.resolution, json::read_string(value));
          case 1: return read_into(preferences.bitrate, json::read_u32(value));
          case 2: return read_into(preferences.stats, json::read_bool(value));
          case 3: return read_into(preferences.controllers, json::read_bool(value));
          case 4: return read_into(preferences.limitFps, json::read_bool(value));
          default: return read_into(preferences.windowed, json::read_bool(value));
        }
      });
}

ReadResult<Player> read_player(Source& source) {
  return read_record<Player>(source, kPlayerShape, [](Player& player, std::size_t field, Source& value) -> ReadResult<void> {
    switch (field) {
      // The seat is optional. When present, it is read by the same read_seat that reads a seat on
      // its own, so it refuses unknown keys too.
      case 0: return read_into(player.seat, read_optional(value, read_seat));
      case 1: return read_into(player.preferences, read_preferences(value));
      // Favorites are read as a set and recent games as a list, matching the std::set and
      // std::vector members.
      case 2: return read_into(player.favorites, json::read_string_set(value));
      default: return read_into(player.recentGames, json::read_string_list(value));
    }
  });
}

ReadResult<Account> read_account(Source& source) {
  return read_record<Account>(source, kAccountShape, [](Account& account, std::size_t field, Source& value) -> ReadResult<void> {
    if (field == 0) return read_into(account.username, json::read_string(value));
    // Any field other than 0 is "seat", which may be left empty like Player's.
    return read_into(account.seat, read_optional(value, read_seat));
  });
}

ReadResult<ConnectionDetails> read_connection_details(Source& source) {
  return read_record<ConnectionDetails>(
      source, kConnectionDetailsShape, [](ConnectionDetails& details, std::size_t field, Source& value) -> ReadResult<void> {
        if (field == 0) return read_into(details.endpoint, read_endpoint_addr(value));
        return read_into(details.ticket, json::read_string(value));
      });
}

ReadResult<SunshineCredentials> read_sunshine_credentials(Source& source) {
  return read_record<SunshineCredentials>(
      source, kSunshineCredentialsShape,
      [](SunshineCredentials& credentials, std::size_t field, Source& value) -> ReadResult<void> {
        if (field == 0) return read_into(credentials.username, json::read_string(value));
        return read_into(credentials.password, json::read_string(value));
      });
}

Result<Seat> json_read_seat(std::string_view text) { return json::read_from_text(text, read_seat); }
Result<Player> json_read_player(std::string_view text) { return json::read_from_text(text, read_player); }
Result<SunshineCredentials> json_read_sunshine_credentials(std::string_view text) {
  return json::read_from_text(text, read_sunshine_credentials);
}

Result<Seat> read_seat_value(const json::Value& value) { return json::read_from_value(value, read_seat); }
Result<Preferences> read_preferences_value(const json::Value& value) {
  return json::read_from_value(value, read_preferences);
}
Result<Account> read_account_value(const json::Value& value) { return json::read_from_value(value, read_account); }
Result<ConnectionDetails> read_connection_details_value(const json::Value& value) {
  return json::read_from_value(value, read_connection_details);
}

Result<Login> read_login_value(const json::Value& value) {
  // The members are taken in turn: "token" is read, every other member is set aside
  // unread. The account is read from those set aside once the token is known.
  const json::Object* object = value.as_object();
  if (!object) return fail(json::invalid_type(json::found_value(value), "struct Login"));
  Login login;
  bool has_token = false;
  json::Object rest;
  // Each member other than "token" is copied into rest as it comes. The token can therefore stand
  // anywhere among the members.
  for (const auto& [key, member] : *object) {
    if (key != "token") {
      rest.emplace(key, member);
      continue;
    }
    json::ValueSource source(member);
    auto token = json::read_string(source);
    // Only the error text is kept, without a position, as with the other value readers.
    if (!token) return fail(token.error().text());
    login.token = std::move(*token);
    has_token = true;
  }
  // A login without a token fails even when every account member is present.
  if (!has_token) return fail(json::missing_field("token"));
  const json::Value members(std::move(rest));
  // The collected members are wrapped as one object and read as an Account. The token is no longer
  // among them, so the Account reader never sees it.
  json::ValueSource source(members, /*set_aside=*/true);
  auto account = read_account(source);
  // An account error is reported as text alone, just like a token error.
  if (!account) return fail(account.error().text());
  login.account = std::move(*account);
  return login;
}

}  // namespace tavrin::records
