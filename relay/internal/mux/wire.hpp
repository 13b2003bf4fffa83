#pragma once
// What the multiplexer's parts share of its wire format, beside the header's layout in
// mux.hpp: the version every frame carries and the largest data frame.

#include <cstddef>
#include <cstdint>

namespace relay::mux::wire {

inline constexpr std::uint8_t kVersion = 0;
// The largest data frame: bigger frames mean fewer messages, smaller ones let streams
// share the connection more evenly.
inline constexpr std::size_t kMaxFrame = 64 * 1024;

} // namespace relay::mux::wire
