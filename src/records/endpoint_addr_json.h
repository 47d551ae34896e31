#pragma once
// The JSON form of a peer-to-peer endpoint address:
//   {"id": "<64 lower-case hex digits>", "addrs": [{"Relay": "<url>"}, {"Ip": "1.2.3.4:5"},
//    {"Custom": {"id": <u64>, "data": "<text>"}}]}
// The id is also read in its 52-character base32 form; the addresses are a set.
#include <string>

#include "base/expected.h"
#include "json/source.h"
#include "json/value.h"
#include "quic/endpoint_addr.h"

namespace tavrin::records {

json::ReadResult<quic::EndpointAddr> read_endpoint_addr(json::Source& source);
Result<quic::EndpointAddr> read_endpoint_addr_value(const json::Value& value);

// As a value, for request bodies (its members then stand in key order: "addrs", "id").
json::Value endpoint_addr_value(const quic::EndpointAddr& endpoint);

}  // namespace tavrin::records
