#pragma once
// Writing the records: every field in field order under its key, none as null. Command
// results use the compact layout, files the pretty one (two-space indentation, no line
// break at the end). Writing cannot fail.
#include <optional>
#include <string>

#include "json/writer.h"
#include "records/records.h"

namespace tavrin::records {

// Whole texts, each built in a buffer that starts with room for 128 bytes.
std::string serialize_player_status(const PlayerStatus& status);
std::string serialize_host_status(const HostStatus& status);
std::string serialize_account(const Account& account);
// The account, or the text null.
std::string json_write_optional_account(const std::optional<Account>& account);
// A seat file's content.
std::string json_write_seat_pretty(const Seat& seat);
// player.json's content.
std::string json_write_player_pretty(const Player& player);

// Append one record's JSON form to an output under construction. `level` is the
// indentation level of the line the record starts on.
void write_seat_json(std::string& out, const Seat& seat);
void write_preferences_json(std::string& out, const Preferences& preferences);
void write_account_json(std::string& out, const Account& account);
void write_seat_json_pretty(std::string& out, const Seat& seat, int level = 0);
void write_preferences_json_pretty(std::string& out, const Preferences& preferences, int level = 0);

// The same, as part of a larger JSON text under construction.
void write_seat(json::Writer& writer, const Seat& seat);
void write_preferences(json::Writer& writer, const Preferences& preferences);
void write_account(json::Writer& writer, const Account& account);
void write_player(json::Writer& writer, const Player& player);
void write_player_status(json::Writer& writer, const PlayerStatus& status);
void write_host_status(json::Writer& writer, const HostStatus& status);

}  // namespace tavrin::records
