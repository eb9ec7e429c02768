// Cutting an outgoing message into SMS segments, shared by the send routes
// that segment by themselves: the segment plan (alphabet, room per segment,
// number of segments), the user data header of a segment (port element and
// concatenation element), and the text segmenter that hands out the text one
// segment at a time.
//
// A character of the GSM extension table takes two septets. The plan and the
// segmenter count it so: a GSM segment never holds more septets than its
// budget, and an escape is never split from its character. Texts without
// such characters are planned as one unit per septet.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_types.h"

// The data coding alphabets of a plan (the radio layer's values).
constexpr std::int32_t SMS_ALPHABET_GSM7BIT = 1;
constexpr std::int32_t SMS_ALPHABET_8BIT = 2;
constexpr std::int32_t SMS_ALPHABET_UCS2 = 3;

// A concatenated message carries its segment count and sequence numbers in
// one octet each: a plan with more segments than this cannot be sent.
constexpr std::int32_t SMS_MAX_SEGMENTS = 255;

struct SmsSegmentPlan {
  // User data header length in octets, counting the header-length octet
  // itself; 0 when no header is needed.
  std::int32_t m_nHeaderLength = 0;
  // The budget of one segment: septets for the GSM alphabet (an extension
  // character counting 2), octets for 8-bit data, UTF-16 units for UCS-2.
  std::int32_t m_nUnitsPerSegment = 0;
  // Number of segments; 1 for an empty message.
  std::int32_t m_nSegmentCount = 0;
  // SMS_ALPHABET_*; 0 for a plan of a negative length.
  std::int32_t m_nAlphabet = 0;
};

// Plans a message of `nLength` units (UTF-16 units of a text, octets of
// binary data) to `nPort` (-1: no port). A text is GSM 7-bit when every one
// of its units is in that alphabet (its units are read only to decide this
// and to count septets), else UCS-2; binary data is 8-bit. `bWideRef` chooses
// the 16-bit concatenation reference, one octet longer than the 8-bit one.
// A negative length gives an all-zero plan.
SmsSegmentPlan PlanSegments(std::int32_t nPort, bool bBinary, std::int32_t nLength, const WCHAR* pText, bool bWideRef);

// Writes the header elements of a segment (without the header-length octet)
// into the `cbCapacity` octets at `pBuffer`: the 16-bit port element when
// `nDstPort` is not -1, then, when `nSegmentCount` is above 1, the
// concatenation element (16-bit reference when `cRefNumBits` is 16, else
// 8-bit) with sequence number 0. `*pnSeqOffset` is the position of the
// sequence-number octet, which the caller sets before sending each segment
// (-1 when there is none); `*pcbHeaderLength` the number of octets written.
// Writing past the capacity throws IOException 8 "not enough memory".
void BuildUserDataHeader(BYTE* pBuffer, int cbCapacity, std::int32_t nDstPort, std::uint16_t wSrcPort,
                         std::uint16_t wRefNum, std::uint8_t cRefNumBits, std::int32_t nSegmentCount, int* pnSeqOffset,
                         int* pcbHeaderLength);

// Hands out a text segment by segment as its plan cut it. The text is the
// caller's and must outlive the segmenter.
class SmsSegmenter {
 public:
  // `nLength` units of `pText` (a negative length is an empty text), cut by
  // `plan`: GSM texts by septets, others by units.
  SmsSegmenter(const WCHAR* pText, std::int32_t nLength, const SmsSegmentPlan& plan);

  // Replaces `strSegment` with the next segment: as many units as fit into
  // `nCount` of the plan's unit (septets for a GSM plan; a negative count:
  // the plan's units per segment), never splitting a character. In a GSM
  // segment U+0000 is handed out as a space, as the GSM codec sends it, so
  // that every route sends the same text. Once the text is used up, segments
  // are empty and the position stays.
  void GetSegment(std::u16string& strSegment, std::int32_t nCount = -1);

  // Units handed out so far.
  std::int32_t GetPosition() const { return m_nPosition; }

 private:
  const WCHAR* m_pText;
  std::int32_t m_nLength;
  std::int32_t m_nUnitsPerSegment;
  bool m_bCountSeptets;
  std::int32_t m_nPosition = 0;
};
