#pragma once
// The system random source.
#include <cstdint>
#include <span>

namespace tavrin::platform {

// Fills the buffer from the kernel's random source (getrandom). Like the Windows
// source it stands in for, it cannot fail: a kernel without getrandom ends the process.
void fill_random(std::span<std::uint8_t> buffer);

// A uniformly random 32-bit value: four bytes of the random source, in host byte order.
std::uint32_t random_u32();

}  // namespace tavrin::platform
