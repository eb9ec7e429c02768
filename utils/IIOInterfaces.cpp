// The non-virtual helpers of the byte-stream and data-stream interfaces.
#include "utils/IIOInterfaces.h"

#include <string>

#include "core/Exceptions.h"
#include "core/TraceLog.h"

namespace {

// Position arithmetic on the caller's buffer.
BYTE* At(void* pBuffer, int nOffset) { return static_cast<BYTE*>(pBuffer) + nOffset; }
const BYTE* At(const void* pBuffer, int nOffset) { return static_cast<const BYTE*>(pBuffer) + nOffset; }

}  // namespace

// ---- IInputStream ----

int IInputStream::ReadAtMost(void* pBuffer, int nCount) {
  int nDone = 0;
  do {
    int n = Read(At(pBuffer, nDone), nCount - nDone);
    if (n <= 0) break;
    nDone += n > nCount - nDone ? nCount - nDone : n;
  } while (nDone < nCount);
  return nDone;
}

void IInputStream::ReadFully(void* pBuffer, int nCount) {
  int nDone = ReadAtMost(pBuffer, nCount);
  if (nDone < nCount) ThrowReadTruncated(nCount, nDone);
}

void IInputStream::ThrowReadTruncated(std::int64_t nExpected, std::int64_t nActual) {
  throw CppException(ErrorLineMessage("IInputStream::ReadFully", "read data truncated, expectedBytes=",
                                      std::to_string(nExpected), ", actualBytes=", std::to_string(nActual)));
}

int IInputStream::GenericReadByte() {
  BYTE byte = 0;
  return Read(&byte, 1) == 1 ? byte : -1;
}

// ---- IOutputStream ----

int IOutputStream::WriteAtMost(const void* pBuffer, int nCount) {
  int nDone = 0;
  do {
    int n = Write(At(pBuffer, nDone), nCount - nDone);
    if (n <= 0) break;
    nDone += n > nCount - nDone ? nCount - nDone : n;
  } while (nDone < nCount);
  return nDone;
}

void IOutputStream::WriteFully(const void* pBuffer, int nCount) {
  int nDone = WriteAtMost(pBuffer, nCount);
  if (nDone == nCount) return;
  throw CppException(ErrorLineMessage("IOutputStream::WriteFully", "write data truncated, ", "nSrcLen", "=",
                                      static_cast<std::int32_t>(nCount), ", ", "nBytesWritten", "=",
                                      static_cast<std::int32_t>(nDone)));
}

int IOutputStream::GenericWriteByte(BYTE byte) { return Write(&byte, 1); }

// ---- data streams ----

IDataInputStream& IDataInputStream::operator>>(ISerializable& obj) {
  obj.Deserialize(*this);
  return *this;
}

IDataOutputStream& IDataOutputStream::operator<<(const ISerializable& obj) {
  obj.Serialize(*this);
  return *this;
}
