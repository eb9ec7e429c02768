// libFuzzer target: arbitrary bytes read as a sequence of typed values, in
// both byte orders and through the stream without exceptions, and the same
// bytes as a printf format over fixed int arguments. Only the streams'
// own failures may come out; anything else (a crash, a standard exception
// from sizing by a wire count) aborts.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "platform/files.h"
#include "utils/ByteArray.h"
#include "utils/DataInputStream.h"
#include "utils/MemoryStreams.h"
#include "utils/NoThrowByteOrderReversedDataInputStream.h"

namespace {

// Reads values chosen by the data itself until the data runs out.
void ReadEverything(IDataInputStream& in, GeneralByteArrayInputStream& source) {
  while (source.Available() > 0) {
    std::uint8_t nKind = 0;
    in >> nKind;
    switch (nKind % 6) {
      case 0: {
        std::u16string s;
        in >> s;
        break;
      }
      case 1: {
        std::string s;
        in >> s;
        break;
      }
      case 2: {
        ByteArray a;
        in >> a;
        break;
      }
      case 3: {
        std::int64_t n;
        in >> n;
        break;
      }
      case 4: {
        double d;
        in >> d;
        break;
      }
      default: {
        WCHAR w;
        in >> w;
        break;
      }
    }
  }
}

template <class Stream>
void ReadOneOrder(const RefStaticByteArray& bytes) {
  GeneralByteArrayInputStream source(bytes);
  Stream in(source);
  try {
    ReadEverything(in, source);
  } catch (const IOException&) {
  } catch (const CppException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetDebugOutputHook([](const std::u16string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  if (cbData > (1u << 20)) return 0;
  RefStaticByteArray bytes(const_cast<BYTE*>(pData), static_cast<int>(cbData), static_cast<int>(cbData));
  ReadOneOrder<DataInputStream>(bytes);
  ReadOneOrder<ByteOrderReversedDataInputStream>(bytes);

  GeneralByteArrayInputStream source(bytes);
  NoThrowByteOrderReversedDataInputStream noThrow(source);
  std::string str;
  std::u16string wstr;
  while (source.Available() > 0 && noThrow.Read(str) && noThrow.Read(wstr)) {
  }

  // The data as a narrow format over eight int arguments: every letter that
  // is not an int conversion becomes one, '*' becomes a digit, and the
  // format ends before a ninth '%', so no conversion reads what was not
  // passed.
  std::string strFormat;
  int nPercents = 0;
  for (std::size_t i = 0; i < cbData && pData[i] != 0; ++i) {
    char ch = static_cast<char>(pData[i]);
    if (ch == '%' && ++nPercents > 8) break;
    if (ch == '*') ch = '7';
    if (std::isalpha(static_cast<unsigned char>(ch)) && std::string("diuxXoc").find(ch) == std::string::npos) ch = 'd';
    strFormat.push_back(ch);
  }
  std::string strResult = FormatStringA(strFormat.c_str(), 1, 2, 3, 4, 5, 6, 7, 8);
  if (strResult.size() > 64 * 1024 * (cbData + 1)) {
    std::fprintf(stderr, "FormatStringA: result of %zu units\n", strResult.size());
    std::abort();
  }
  return 0;
}
