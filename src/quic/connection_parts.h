#pragma once
// What the files of one connection's implementation share: its limits and small helpers.
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

#include "quic/errors.h"

namespace tavrin::quic::detail {

// How much a stream keeps unacknowledged before write_all waits.
inline constexpr std::size_t kSendHighWater = 2 * 1024 * 1024;
// Received datagrams waiting to be read, by count and by their bytes; beyond either bound the
// oldest are dropped, as late datagrams are worth less than fresh ones. 2 MiB is a good tenth
// of a second of a fast game stream, far more than a reader that keeps up ever leaves.
inline constexpr std::size_t kInboxLimit = 4096;
inline constexpr std::size_t kInboxBytes = 2 * 1024 * 1024;
// The largest packet this side writes.
inline constexpr std::size_t kPacketBuffer = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// The close travels in one packet that must fit on every path (1200 bytes): a longer reason
// is cut off there. Without the cut the close could not be written at all and the peer would
// hear nothing until its idle timeout.
inline constexpr std::size_t kMaxCloseReason = 1024;

inline ConnectionError cancelled_error() { return {ConnectionError::Kind::LocallyClosed, 0, "cancelled"}; }

}  // namespace tavrin::quic::detail
