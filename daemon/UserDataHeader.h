// The daemon's view of the user data header of a received SMS: the
// concatenation elements (8-bit and 16-bit reference) and the 16-bit
// application port element, in the fields the message store keeps; all other
// elements are passed over. The parsing is the platform's (platform/udh.h).
//
// The header comes from the radio, so from anyone who can send an SMS: every
// element's length is checked against the end of the header, and nothing
// outside the given bytes is read.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

// What a header says about a message; the initial values mean "not present".
struct UdhInfo {
  std::int32_t m_nDstPort = -1;    // 16-bit destination port, or -1
  std::int32_t m_nSrcPort = -1;    // 16-bit source port, or -1
  std::uint16_t m_wRefNum = 0;     // concatenation reference
  std::uint8_t m_cRefNumBits = 0;  // width of the reference: 8, 16, or 0 (not concatenated)
  std::uint8_t m_cMaxNum = 0;      // number of segments
  std::uint8_t m_cSeqNum = 0;      // sequence number of this segment
};

// Parses the `cbHeader` bytes at `pbHeader`: the information elements, without
// the leading header-length octet. `cbHeader` must not exceed the bytes the
// buffer holds (a length taken from a message record is bounded by its
// buffer first). `*pInfo` is reset to its initial values, then filled; a
// later element of a kind overrides an earlier one.
//
// Returns S_OK; E_INVALIDARG when `pbHeader` or `pInfo` is null or `cbHeader`
// is below 1; E_FAIL when an element is malformed: a known element with a
// wrong length byte, or any element whose length byte is missing or whose
// data runs past the end of the header. After a failure `*pInfo` holds what
// the elements before the malformed one gave.
HRESULT ParseUdh(const BYTE* pbHeader, int cbHeader, UdhInfo* pInfo);
