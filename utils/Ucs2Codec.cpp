#include "utils/Ucs2Codec.h"

#include "core/Exceptions.h"
#include "utils/DataInputStream.h"
#include "utils/DataOutputStream.h"
#include "utils/MemoryStreams.h"

void Ucs2Encode(const IWString& text, IByteArray& output) {
  output.Reserve(2 * text.GetSize());
  GeneralByteArrayOutputStream bytes(output);
  ByteOrderReversedDataOutputStream data(bytes);
  for (int i = 0; i < text.GetSize(); ++i) {
    data.Write(text.GetAt(i));
  }
}

void Ucs2Decode(const IByteArray& input, IWString& output) {
  const int nSize = input.GetSize();
  if (nSize % 2 != 0) {
    throw IOException(u"byte array input must be even number ", E_INVALIDARG);
  }
  GeneralByteArrayInputStream bytes(input);
  ByteOrderReversedDataInputStream data(bytes);
  const int nUnits = nSize / 2;
  output.Reserve(nUnits);
  for (int i = 0; i < nUnits; ++i) {
    WCHAR unit = 0;
    data.Read(unit);
    output.Append(unit);
  }
}
