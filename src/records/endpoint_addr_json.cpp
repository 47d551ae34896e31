/*
 * Reads and writes an endpoint address as JSON. read_endpoint_addr walks the two-key record:
 * read_endpoint_id turns "id" into an endpoint id, and read_transport_addr turns each element of
 * "addrs" into one address, choosing Relay, Ip or Custom by the single key of its object. Each
 * reader fails with an error placed at the source it was reading. That places a nested failure at
 * the address that caused it, not deep inside its value. endpoint_addr_value goes the other way
 * and builds the same shape from a record.
 */
#include "records/endpoint_addr_json.h"

#include "json/messages.h"

namespace tavrin::records {
namespace {

using json::ReadResult;
using json::Source;

constexpr std::string_view kEndpointKeys[] = {"id", "addrs"};
// Field indices follow the key order: 0 is "id", 1 is "addrs". The callbacks below test the index,
// not the key.
constexpr json::RecordShape kEndpointShape{"EndpointAddr", kEndpointKeys, false, 0, 0};

constexpr std::string_view kCustomKeys[] = {"id", "data"};
constexpr json::RecordShape kCustomShape{"CustomAddr", kCustomKeys, false, 0, 0};

// Used only in the error for an unknown kind, where it lists the names read_transport_addr
// accepts, in the order it tries them.
constexpr std::string_view kAddressKinds[] = {"Relay", "Ip", "Custom"};

ReadResult<quic::EndpointId> read_endpoint_id(Source& source) {
  auto text = json::read_string(source);
  if (!text) return Unexpected(std::move(text).error());
  auto id = quic::parse_endpoint_id(*text);
  // A string that parses neither as hex nor as base32 fails here, at the string's own place. It is
  // not reported as a type error.
  if (!id) {
    return Unexpected(source.place(json::ReadError{
        "invalid endpoint id, expected 64 lower-case hexadecimal digits or 52 base32 characters"}));
  }
  return *id;
}

ReadResult<quic::CustomAddr> read_custom_addr(Source& source) {
  quic::CustomAddr custom;
  auto read = source.read_record(kCustomShape, [&](std::size_t field, Source& value) -> ReadResult<void> {
    // Any field other than 0 is "data", the only other key of kCustomShape.
    if (field == 0) return json::read_into(custom.id, json::read_u64(value));
    return json::read_into(custom.data, json::read_string(value));
  });
  if (!read) return Unexpected(std::move(read).error());
  return custom;
}

// One address: an object whose single key names its kind.
ReadResult<quic::TransportAddr> read_transport_addr(Source& source) {
  // The whole value is read first so that its keys can be counted before any inner read. A value
  // of another type fails, and so does an object with zero keys or with two or more.
  auto value = source.read_value();
  if (!value) return Unexpected(std::move(value).error());
  const json::Object* object = value->as_object();
  if (!object) return Unexpected(source.place({json::invalid_type(json::found_value(*value), "map with a single key")}));
  if (object->size() != 1) return Unexpected(source.place({json::invalid_value("map", "map with a single key")}));
  const auto& [kind, inner] = *object->begin();
  // The inner value is read through a source of its own. Each failure below is therefore placed
  // again at the outer source before it is returned.
  json::ValueSource inner_source(inner);
  if (kind == "Relay") {
    auto url = json::read_string(inner_source);
    if (!url) return Unexpected(source.place(std::move(url).error()));
    return quic::TransportAddr(quic::RelayAddr{std::move(*url)});
  }
  if (kind == "Ip") {
    auto text = json::read_string(inner_source);
    if (!text) return Unexpected(source.place(std::move(text).error()));
    auto ip = quic::parse_ip_addr(*text);
    // A string that is not a socket address fails with this fixed message instead of the parser's.
    if (!ip) return Unexpected(source.place({"invalid socket address syntax"}));
    return quic::TransportAddr(*ip);
  }
  if (kind == "Custom") {
    auto custom = read_custom_addr(inner_source);
    if (!custom) return Unexpected(source.place(std::move(custom).error()));
    return quic::TransportAddr(std::move(*custom));
  }
  return Unexpected(source.place({json::unknown_variant(kind, kAddressKinds)}));
}

}  // namespace

ReadResult<quic::EndpointAddr> read_endpoint_addr(Source& source) {
  quic::EndpointAddr endpoint;
  auto read = source.read_record(kEndpointShape, [&](std::size_t field, Source& value) -> ReadResult<void> {
    if (field == 0) return json::read_into(endpoint.id, read_endpoint_id(value));
    return value.read_sequence("a sequence", [&](Source& element) -> ReadResult<void> {
      auto addr = read_transport_addr(element);
      if (!addr) return Unexpected(std::move(addr).error());
      // Each address is inserted into the set, so an address listed twice is kept once.
      endpoint.addrs.insert(std::move(*addr));
      return {};
    });
  });
  if (!read) return Unexpected(std::move(read).error());
  return endpoint;
}

Result<quic::EndpointAddr> read_endpoint_addr_value(const json::Value& value) {
  return json::read_from_value(value, read_endpoint_addr);
}

json::Value endpoint_addr_value(const quic::EndpointAddr& endpoint) {
  json::Array addrs;
  for (const quic::TransportAddr& addr : endpoint.addrs) {
    if (const auto* relay = std::get_if<quic::RelayAddr>(&addr)) {
      addrs.push_back(json::Object{{"Relay", relay->url}});
    } else if (const auto* ip = std::get_if<quic::IpAddr>(&addr)) {
      addrs.push_back(json::Object{{"Ip", quic::ip_addr_text(*ip)}});
    } else {
      // Once relay and IP are ruled out, CustomAddr is the last alternative. std::get throws
      // std::bad_variant_access if the variant holds anything else.
      const auto& custom = std::get<quic::CustomAddr>(addr);
      addrs.push_back(json::Object{{"Custom", json::Object{{"id", custom.id}, {"data", custom.data}}}});
    }
  }
  return json::Object{{"id", quic::endpoint_id_text(endpoint.id)}, {"addrs", std::move(addrs)}};
}

}  // namespace tavrin::records
