// The UCS-2 codec of SMS text: each UTF-16 unit as two bytes, most
// significant first. Units are copied one to one (a surrogate pair stays two
// units), so the bytes are UTF-16BE; nothing is validated or combined.
#pragma once

#include "utils/ByteArray.h"
#include "utils/WString.h"

// Writes the 2 x GetSize() bytes of `text` into `output` from its first byte
// on, overwriting what it held there. Reserves them first, so an output that
// cannot hold them throws its error (a RefStaticByteArray: IOException 111
// "buffer overflow") before any byte is written.
void Ucs2Encode(const IWString& text, IByteArray& output);

// Appends to `output` the GetSize() / 2 units that the bytes of `input`
// encode. An odd number of bytes throws IOException E_INVALIDARG with the
// message "byte array input must be even number " and leaves `output`
// untouched. Throws what `output` throws when it cannot grow.
void Ucs2Decode(const IByteArray& input, IWString& output);
