/*
 * Encodes and decodes the seven-byte fragment header, sizes fragments to the connection's datagram
 * limit and rebuilds messages from received datagrams. A message of one fragment is returned at
 * once. Fragments of a longer message wait in the table, keyed by channel and message id, until
 * every index has arrived; they are then joined in index order and the entry is erased.
 */
#include "tunnel/fragments.h"

#include <algorithm>

namespace tavrin::tunnel {

// `out` needs seven bytes; the id goes big-endian, so 0x01020304 becomes 01 02 03 04 in out[3..6].
void FragmentHeader::write_to(std::uint8_t* out) const {
  out[0] = channel;
  out[1] = index;
  out[2] = count;
  out[3] = static_cast<std::uint8_t>(message_id >> 24);
  out[4] = static_cast<std::uint8_t>(message_id >> 16);
  out[5] = static_cast<std::uint8_t>(message_id >> 8);
  out[6] = static_cast<std::uint8_t>(message_id);
}

FragmentHeader FragmentHeader::read_from(const std::uint8_t* in) {
  return {in[0], in[1], in[2],
          static_cast<std::uint32_t>(in[3]) << 24 | static_cast<std::uint32_t>(in[4]) << 16 |
              static_cast<std::uint32_t>(in[5]) << 8 | in[6]};
}

// A 1200-byte limit gives 1200 - 7 = 1193, capped to 1150; a limit under seven bytes gives 0.
std::size_t fragment_payload_size(std::optional<std::size_t> max_datagram) {
  if (!max_datagram || *max_datagram < kFragmentHeaderSize) return 0;
  return std::min(*max_datagram - kFragmentHeaderSize, kMaxFragmentPayload);
}

// Rounds up: 2500 bytes at 1150 take 2 + 1 = 3 fragments.
std::size_t fragment_count(std::size_t size, std::size_t payload) { return size / payload + (size % payload != 0); }

namespace {

// A header-only datagram is refused, since a fragment carries at least one byte; index < count
// also refuses a count of 0.
bool is_fragment(std::span<const std::uint8_t> datagram, const FragmentHeader& header) {
  return datagram.size() >= kFragmentHeaderSize + 1 && datagram.size() <= kFragmentHeaderSize + kMaxFragmentPayload &&
         header.index < header.count && header.channel < kChannelCount && header.count <= kMaxFragments;
}

}  // namespace

std::optional<MessageView> single_fragment_message(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kFragmentHeaderSize) return std::nullopt;
  const auto header = FragmentHeader::read_from(datagram.data());
  if (header.count != 1 || !is_fragment(datagram, header)) return std::nullopt;
  return MessageView{header.channel, datagram.subspan(kFragmentHeaderSize)};
}

std::optional<ReassembledMessage> reassemble_datagram(ReassemblyTable& table, std::span<const std::uint8_t> datagram,
                                                      std::chrono::steady_clock::time_point now) {
  if (datagram.size() < kFragmentHeaderSize) return std::nullopt;
  const auto header = FragmentHeader::read_from(datagram.data());
  if (!is_fragment(datagram, header)) return std::nullopt;
  const auto payload = datagram.subspan(kFragmentHeaderSize);
  if (header.count == 1) return ReassembledMessage{header.channel, {payload.begin(), payload.end()}};

  auto& entries = table.entries_;
  // Entries at least sweep_age old go first; if the table is still full, it is emptied.
  if (entries.size() >= kReassemblySweepSize) {
    std::erase_if(entries, [&](const auto& entry) { return now - entry.second.created >= table.sweep_age_; });
    if (entries.size() >= kReassemblySweepSize) entries.clear();
  }

  const auto key = ReassemblyTable::key(header.channel, header.message_id);
  auto [at, made] = entries.try_emplace(key);
  PartialMessage& message = at->second;
  if (made) {
    message.slots.resize(header.count);
    message.created = now;
    message.count = header.count;
    message.remaining = header.count;
  }
  // A count that differs from the first fragment's, or a message past max_age, drops the whole
  // partial message.
  if (message.count != header.count || now - message.created >= table.max_age_) {
    entries.erase(at);
    return std::nullopt;
  }
  auto& slot = message.slots[header.index];
  // A repeated fragment finds its slot filled and leaves `remaining` unchanged.
  if (slot.empty()) {
    slot.assign(payload.begin(), payload.end());
    --message.remaining;
  }
  if (message.remaining > 0) return std::nullopt;

  std::size_t size = 0;
  for (const auto& part : message.slots) size += part.size();
  std::optional<ReassembledMessage> whole;
  // An oversized result (32 × 1150 = 36800 > 16384) is dropped, but its entry is still erased.
  if (size <= kMaxMessageSize) {
    whole.emplace();
    whole->channel = header.channel;
    whole->bytes.reserve(size);
    for (const auto& part : message.slots) whole->bytes.insert(whole->bytes.end(), part.begin(), part.end());
  }
  entries.erase(at);
  return whole;
}

}  // namespace tavrin::tunnel
