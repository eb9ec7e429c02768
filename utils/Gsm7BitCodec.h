// The daemon's GSM 7-bit default alphabet codec: UTF-16 text to packed
// septets and back, and the test whether a text can travel in that alphabet
// at all. A thin layer over the platform's codec (platform/gsm7_alphabet.h)
// in the daemon's repertoire, with the daemon's logging and its
// exception-throwing byte arrays and strings.
//
// Septets are packed from bit 0 of the first output byte upwards; user data
// headers and their fill bits are not handled here (the radio takes the
// header and the packed body separately). The repertoire is the default
// table with 0x09 = U+00C7, plus nine characters of the extension table (the
// form feed is not carried), each sent as the escape 0x1B and its code.
//
// U+0000 counts as a character of the alphabet, but it is sent as a space
// (0x20): a lone escape would make the receiver take the next septet as an
// extension code and swallow that character, and a space is what a receiver
// shows for an escape it does not know.
//
// There is one codec per process (GetInstance); it holds no state, so any
// number of threads may encode and decode at once.
#pragma once

#include "platform/gsm7_alphabet.h"
#include "platform/win_types.h"
#include "utils/ByteArray.h"
#include "utils/WString.h"

// The characters the daemon sends and reads as GSM 7-bit: every layer of the
// daemon that plans, encodes or decodes such text uses this repertoire.
inline constexpr gsm7::Repertoire kGsm7BitCodecRepertoire{.formFeed = false, .nulAsSpace = true};

class Gsm7BitCodecImpl {
 public:
  // The process-wide codec, created on first use (safe when several threads
  // arrive at once) and never destroyed.
  static const Gsm7BitCodecImpl& GetInstance();

  // Appends the packed septets of `text` to `output` (after what it holds)
  // and sets `nSeptets` to the number written, an extension character
  // counting 2. A unit outside the alphabet is left out with one ERROR line.
  // Throws what `output` throws when it cannot grow.
  void Encode(const IWString& text, IByteArray& output, int& nSeptets) const;

  // Appends to `output` the characters of the first `numSeptets` septets of
  // `input`. An escape's follower counts as a septet of its own, and an escape
  // that is the last septet takes its follower from the bits after it. A pair
  // missing from the table is left out with one WARN line; running out of
  // input ends decoding with one ERROR line and keeps what was decoded.
  // Throws IOException E_INVALIDARG (empty message) when `numSeptets` is
  // negative or `input` holds fewer than 7 x numSeptets bits, and what
  // `output` throws when it cannot grow.
  void Decode(const IByteArray& input, int numSeptets, IWString& output) const;

  // True when each of the `nLength` units of `pText` (-1: up to the first
  // zero unit) is in the alphabet; an empty text is compatible.
  bool IsGsm7BitCompatible(const WCHAR* pText, int nLength) const;

  // The septets one unit takes: 1 for the default table, 2 for the extension
  // table, 0 for a unit outside the alphabet.
  int GetSeptetCount(WCHAR unit) const;

 private:
  Gsm7BitCodecImpl() = default;
};

// Gsm7BitCodecImpl::GetInstance().Encode(...).
void Gsm7BitEncode(const IWString& text, IByteArray& output, int& nSeptets);

// Gsm7BitCodecImpl::GetInstance().Decode(...).
void Gsm7BitDecode(const IByteArray& input, int numSeptets, IWString& output);
