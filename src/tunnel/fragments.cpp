#include "tunnel/fragments.h"

namespace tavrin::tunnel {

void FragmentHeader::write_to(std::uint8_t*) const {}
FragmentHeader FragmentHeader::read_from(const std::uint8_t*) { return {}; }
std::size_t fragment_payload_size(std::optional<std::size_t>) { return 0; }
std::size_t fragment_count(std::size_t, std::size_t) { return 0; }

std::optional<ReassembledMessage> reassemble_datagram(ReassemblyTable&, std::span<const std::uint8_t>,
                                                      std::chrono::steady_clock::time_point) {
  return std::nullopt;
}

}  // namespace tavrin::tunnel
