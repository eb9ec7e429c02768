// Byte-order helpers of the data streams, which move every scalar through
// the unsigned integer of its size.
#pragma once

#include <cstddef>
#include <cstdint>

// UintOfSize<N>::type is the unsigned integer of N bytes (1, 2, 4 or 8).
template <std::size_t N>
struct UintOfSize;
template <>
struct UintOfSize<1> {
  using type = std::uint8_t;
};
template <>
struct UintOfSize<2> {
  using type = std::uint16_t;
};
template <>
struct UintOfSize<4> {
  using type = std::uint32_t;
};
template <>
struct UintOfSize<8> {
  using type = std::uint64_t;
};
