/*
 * Turns records into JSON through json::Writer. Each write_* function emits one object with its
 * keys in a fixed order, using small helpers for string arrays and for optional values, which
 * become null when absent. The *_json variants append to a caller's string with a writer of their
 * own, and the pretty ones start at a given indentation level. serialize_* and json_write_* build
 * a fresh string through whole_text.
 */
#include "records/writers.h"

#include "records/ipv4.h"

namespace tavrin::records {
namespace {

// Accepts any container whose elements are std::string; an empty one writes [].
template <class Texts>
void write_texts(json::Writer& writer, const Texts& texts) {
  writer.begin_array();
  for (const std::string& text : texts) writer.string(text);
  writer.end_array();
}

void write_optional_text(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

// An absent seat becomes null, a present one a full nested seat object.
void write_optional_seat(json::Writer& writer, const std::optional<Seat>& seat) {
  if (seat) {
    write_seat(writer, *seat);
  } else {
    writer.null();
  }
}

// The members a Player and a PlayerStatus share, in their order.
template <class State>
void write_player_state(json::Writer& writer, const State& state) {
  // Emits keys only; the caller opens and closes the object, which lets write_player_status append
  // its own members after these four.
  writer.key("seat");
  write_optional_seat(writer, state.seat);
  writer.key("preferences");
  write_preferences(writer, state.preferences);
  writer.key("favorites");
  write_texts(writer, state.favorites);
  writer.key("recentGames");
  write_texts(writer, state.recentGames);
}

// Calls write once with a writer over a fresh buffer and returns the buffer; the layout is the
// only setting passed.
template <class Write>
std::string whole_text(json::Layout layout, Write write) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out, layout);
  write(writer);
  return out;
}

}  // namespace

void write_seat(json::Writer& writer, const Seat& seat) {
  writer.begin_object();
  writer.key("format").integer(seat.format);
  writer.key("label").string(seat.label);
  // The address goes out as the text from ipv4_text, not as its separate bytes.
  writer.key("address").string(ipv4_text(seat.address));
  writer.key("port").integer(seat.port);
  writer.key("maxFps").integer(seat.maxFps);
  writer.key("games");
  write_texts(writer, seat.games);
  writer.key("desktop");
  write_optional_text(writer, seat.desktop);
  writer.end_object();
}

void write_preferences(json::Writer& writer, const Preferences& preferences) {
  writer.begin_object();
  writer.key("resolution").string(preferences.resolution);
  writer.key("bitrate").integer(preferences.bitrate);
  writer.key("stats").boolean(preferences.stats);
  writer.key("controllers").boolean(preferences.controllers);
  writer.key("limitFps").boolean(preferences.limitFps);
  writer.key("windowed").boolean(preferences.windowed);
  writer.end_object();
}

void write_account(json::Writer& writer, const Account& account) {
  writer.begin_object();
  writer.key("username").string(account.username);
  writer.key("seat");
  write_optional_seat(writer, account.seat);
  writer.end_object();
}

void write_player(json::Writer& writer, const Player& player) {
  writer.begin_object();
  write_player_state(writer, player);
  writer.end_object();
}

void write_player_status(json::Writer& writer, const PlayerStatus& status) {
  writer.begin_object();
  write_player_state(writer, status);
  // Status-only members follow the shared ones, so a PlayerStatus object starts with the same four
  // keys as a Player.
  writer.key("engineReady").boolean(status.engineReady);
  writer.key("activeGame");
  write_optional_text(writer, status.activeGame);
  writer.end_object();
}

void write_host_status(json::Writer& writer, const HostStatus& status) {
  writer.begin_object();
  writer.key("duoManager").boolean(status.duoManager);
  writer.key("duoService").string(status.duoService);
  writer.key("gatewayOnline").boolean(status.gatewayOnline);
  writer.key("gpu");
  write_optional_text(writer, status.gpu);
  writer.end_object();
}

void write_seat_json(std::string& out, const Seat& seat) {
  // Constructed with only the output, so the writer's own default layout and level apply.
  json::Writer writer(out);
  write_seat(writer, seat);
}

void write_preferences_json(std::string& out, const Preferences& preferences) {
  json::Writer writer(out);
  write_preferences(writer, preferences);
}

void write_account_json(std::string& out, const Account& account) {
  json::Writer writer(out);
  write_account(writer, account);
}

void write_seat_json_pretty(std::string& out, const Seat& seat, int level) {
  // Passing level lets a seat nested inside a larger pretty text line up with its surroundings.
  json::Writer writer(out, json::Layout::pretty, level);
  write_seat(writer, seat);
}

void write_preferences_json_pretty(std::string& out, const Preferences& preferences, int level) {
  json::Writer writer(out, json::Layout::pretty, level);
  write_preferences(writer, preferences);
}

std::string serialize_player_status(const PlayerStatus& status) {
  return whole_text(json::Layout::compact, [&](json::Writer& w) { write_player_status(w, status); });
}

std::string serialize_host_status(const HostStatus& status) {
  return whole_text(json::Layout::compact, [&](json::Writer& w) { write_host_status(w, status); });
}

std::string serialize_account(const Account& account) {
  return whole_text(json::Layout::compact, [&](json::Writer& w) { write_account(w, account); });
}

std::string json_write_optional_account(const std::optional<Account>& account) {
  // An absent account gives the four-letter text null without creating a writer.
  if (!account) return "null";
  return serialize_account(*account);
}

std::string json_write_seat_pretty(const Seat& seat) {
  return whole_text(json::Layout::pretty, [&](json::Writer& w) { write_seat(w, seat); });
}

std::string json_write_player_pretty(const Player& player) {
  return whole_text(json::Layout::pretty, [&](json::Writer& w) { write_player(w, player); });
}

}  // namespace tavrin::records
