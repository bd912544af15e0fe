#pragma once
// The kernel's secure random source: what identifiers and secrets are made from.

#include <cstdint>
#include <span>

namespace orvo {

// Fills every byte from getrandom. Throws std::runtime_error if the source fails (only
// possible on a kernel without it).
void fill_secure_random(std::span<std::uint8_t> out);

}  // namespace orvo
