// Fixed-width integer coding: the one place where the byte order of a wire or
// file format is spelled out. Every record the project reads or writes (the
// window message record, registry DWORDs, the IPC replies, TPDUs) goes
// through these calls rather than shifting bytes by hand, and so do the
// registry's name columns and the hash that names an event's file. Not byte
// orders, and so not here: a 64-bit value split into the two 32-bit halves an
// API takes (FILETIME, file sizes), and text encodings (UTF-8, hex digits).
//
// Contract:
// - Encode*/Decode* work on raw pointers and REQUIRE the caller to have
//   checked that the named number of bytes is there; they never fail.
// - Append* grow a byte vector and never fail but for allocation.
// - ByteReader is a cursor over a byte view that checks every read against
//   the bytes left: a read that does not fit returns false, leaves the cursor
//   where it was and reads nothing. It never owns the bytes it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace coding {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a string's storage, for formats that travel in std::string.
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- little-endian ---------------------------------------------------------

// REQUIRES: dst has room for 2 bytes.
inline void EncodeFixed16LE(std::uint8_t* dst, std::uint16_t value) {
  dst[0] = static_cast<std::uint8_t>(value);
  dst[1] = static_cast<std::uint8_t>(value >> 8);
}

// REQUIRES: dst has room for 4 bytes.
inline void EncodeFixed32LE(std::uint8_t* dst, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// REQUIRES: dst has room for 8 bytes.
inline void EncodeFixed64LE(std::uint8_t* dst, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// REQUIRES: src holds at least 2 bytes.
inline std::uint16_t DecodeFixed16LE(const std::uint8_t* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

// REQUIRES: src holds at least 4 bytes.
inline std::uint32_t DecodeFixed32LE(const std::uint8_t* src) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | src[i];
  return value;
}

// REQUIRES: src holds at least 8 bytes.
inline std::uint64_t DecodeFixed64LE(const std::uint8_t* src) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | src[i];
  return value;
}

// ---- big-endian (network order) --------------------------------------------

// REQUIRES: dst has room for 2 bytes.
inline void EncodeFixed16BE(std::uint8_t* dst, std::uint16_t value) {
  dst[0] = static_cast<std::uint8_t>(value >> 8);
  dst[1] = static_cast<std::uint8_t>(value);
}

// REQUIRES: dst has room for 4 bytes.
inline void EncodeFixed32BE(std::uint8_t* dst, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// REQUIRES: dst has room for 8 bytes.
inline void EncodeFixed64BE(std::uint8_t* dst, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

// REQUIRES: src holds at least 2 bytes.
inline std::uint16_t DecodeFixed16BE(const std::uint8_t* src) {
  return static_cast<std::uint16_t>((src[0] << 8) | src[1]);
}

// REQUIRES: src holds at least 4 bytes.
inline std::uint32_t DecodeFixed32BE(const std::uint8_t* src) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | src[i];
  return value;
}

// REQUIRES: src holds at least 8 bytes.
inline std::uint64_t DecodeFixed64BE(const std::uint8_t* src) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | src[i];
  return value;
}

// ---- appending to a byte vector --------------------------------------------

inline void AppendFixed16LE(Bytes& dst, std::uint16_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 2);
  EncodeFixed16LE(dst.data() + at, value);
}
inline void AppendFixed32LE(Bytes& dst, std::uint32_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 4);
  EncodeFixed32LE(dst.data() + at, value);
}
inline void AppendFixed64LE(Bytes& dst, std::uint64_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 8);
  EncodeFixed64LE(dst.data() + at, value);
}
inline void AppendFixed16BE(Bytes& dst, std::uint16_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 2);
  EncodeFixed16BE(dst.data() + at, value);
}
inline void AppendFixed32BE(Bytes& dst, std::uint32_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 4);
  EncodeFixed32BE(dst.data() + at, value);
}
inline void AppendFixed64BE(Bytes& dst, std::uint64_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 8);
  EncodeFixed64BE(dst.data() + at, value);
}

// ---- the bounds-checked reader ---------------------------------------------

// Reads fixed-width values from the front of a byte view. Every call checks
// the bytes left first: on a short view it returns false and consumes
// nothing, so a caller can report which field was missing.
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : m_bytes(bytes) {}

  // Bytes not yet read.
  std::size_t Remaining() const { return m_bytes.size() - m_pos; }
  // Bytes read so far.
  std::size_t Position() const { return m_pos; }
  bool AtEnd() const { return Remaining() == 0; }

  bool ReadU8(std::uint8_t* value) {
    return Take<1>(value, [](const std::uint8_t* p) { return p[0]; });
  }
  bool ReadFixed16LE(std::uint16_t* value) { return Take<2>(value, DecodeFixed16LE); }
  bool ReadFixed32LE(std::uint32_t* value) { return Take<4>(value, DecodeFixed32LE); }
  bool ReadFixed64LE(std::uint64_t* value) { return Take<8>(value, DecodeFixed64LE); }
  bool ReadFixed16BE(std::uint16_t* value) { return Take<2>(value, DecodeFixed16BE); }
  bool ReadFixed32BE(std::uint32_t* value) { return Take<4>(value, DecodeFixed32BE); }
  bool ReadFixed64BE(std::uint64_t* value) { return Take<8>(value, DecodeFixed64BE); }

  // The next n bytes as a view into the same storage.
  bool ReadBytes(std::size_t n, ByteView* out) {
    if (n > Remaining()) return false;
    *out = m_bytes.subspan(m_pos, n);
    m_pos += n;
    return true;
  }

  // Skips n bytes.
  bool Skip(std::size_t n) {
    if (n > Remaining()) return false;
    m_pos += n;
    return true;
  }

 private:
  template <std::size_t N, class T, class Decode>
  bool Take(T* value, Decode decode) {
    if (N > Remaining()) return false;
    *value = static_cast<T>(decode(m_bytes.data() + m_pos));
    m_pos += N;
    return true;
  }

  ByteView m_bytes;
  std::size_t m_pos = 0;
};

}  // namespace coding
