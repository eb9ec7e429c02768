// The small interfaces that strings, byte arrays and all streams share:
// sizes, byte streams, the capability interfaces (seek, flush, close, name),
// serialisation and the typed data streams.
//
// Interfaces declare no virtual destructor: objects are destroyed as their
// own class (their destructors are protected here, so an interface pointer
// cannot be deleted). Counts, sizes and positions are ints; a stream's
// GetSize counts bytes (bit streams: bits).
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_types.h"

// The object's size in its own unit (code units, bytes or bits).
class IGetSizable {
 public:
  virtual int GetSize() const = 0;

 protected:
  ~IGetSizable() = default;
};

// Sets the object's size in the unit of its GetSize.
class IResizable {
 public:
  virtual void Resize(int nNewSize) = 0;

 protected:
  ~IResizable() = default;
};

// A source of bytes.
class IInputStream {
 public:
  // Reads up to nCount bytes into pBuffer; returns the number read, 0 at the
  // end of the stream (or when nCount is 0).
  virtual int Read(void* pBuffer, int nCount) = 0;
  // The next byte as 0..255, or -1 at the end.
  virtual int ReadByte() = 0;
  // Skips up to nCount bytes; returns the number skipped.
  virtual int Skip(int nCount) = 0;
  // The number of bytes readable now without blocking.
  virtual int Available() = 0;

  // Reads exactly nCount bytes: calls Read until they have all arrived or
  // Read returns 0 or less (Read is called at least once, also for 0). On a
  // short read it writes the ERROR line "[IInputStream::ReadFully]read data
  // truncated, expectedBytes=<nCount>, actualBytes=<arrived>" and throws a
  // CppException with that text minus "[ERROR]".
  void ReadFully(void* pBuffer, int nCount);

  // Calls Read until nCount bytes have arrived or Read returns 0 or less
  // (at least once); returns the number that arrived. Never fails by itself.
  int ReadAtMost(void* pBuffer, int nCount);

  // The generic single-byte read for streams with no better way: one Read of
  // one byte; the byte as 0..255 when exactly one came back, else -1.
  int GenericReadByte();

  // The failure of ReadFully, for callers that read in pieces (a byte array
  // growing as its bytes arrive): logs and throws as ReadFully does.
  [[noreturn]] static void ThrowReadTruncated(std::int64_t nExpected, std::int64_t nActual);

 protected:
  ~IInputStream() = default;
};

// A sink of bytes.
class IOutputStream {
 public:
  // Writes up to nCount bytes; returns the number written.
  virtual int Write(const void* pBuffer, int nCount) = 0;
  // Writes one byte; returns what the implementation reports (no caller
  // relies on it).
  virtual int WriteByte(BYTE byte) = 0;

  // Writes exactly nCount bytes: calls Write until all are written or Write
  // returns 0 or less (Write is called at least once, also for 0). Otherwise
  // writes the ERROR line "[IOutputStream::WriteFully]write data truncated,
  // nSrcLen=<nCount>, nBytesWritten=<written>" and throws a CppException with
  // that text minus "[ERROR]".
  void WriteFully(const void* pBuffer, int nCount);

  // Calls Write until nCount bytes are written or Write returns 0 or less
  // (at least once); returns the number written. Never fails by itself.
  int WriteAtMost(const void* pBuffer, int nCount);

  // The generic single-byte write: Write of that one byte; returns its result.
  int GenericWriteByte(BYTE byte);

 protected:
  ~IOutputStream() = default;
};

// Seek origins.
constexpr int SEEK_ORIGIN_BEGIN = 0;
constexpr int SEEK_ORIGIN_CURRENT = 1;
constexpr int SEEK_ORIGIN_END = 2;

class ISeekable {
 public:
  // Moves to nOffset from the origin (0 start, 1 current, 2 end); returns the
  // new position.
  virtual int Seek(int nOffset, int nOrigin) = 0;
  virtual int Tell() const = 0;

 protected:
  ~ISeekable() = default;
};

class IFlushable {
 public:
  // Passes on what is pending; true on success (some implementations throw
  // instead of returning false).
  virtual bool Flush() = 0;

 protected:
  ~IFlushable() = default;
};

class ICloseable {
 public:
  virtual void Close() = 0;

 protected:
  ~ICloseable() = default;
};

class IGetNamable {
 public:
  // The stream's name (a file stream: its path).
  virtual std::u16string GetName() const = 0;

 protected:
  ~IGetNamable() = default;
};

class IDataInputStream;
class IDataOutputStream;

// An object that writes and reads itself through a data stream.
class ISerializable {
 public:
  virtual void Serialize(IDataOutputStream& out) const = 0;
  virtual void Deserialize(IDataInputStream& in) = 0;
  // A constant per class; nothing relies on its value.
  virtual int GetObjectSize() const = 0;

 protected:
  ~ISerializable() = default;
};

// An object that renders itself as text.
class IToStringable {
 public:
  virtual std::u16string ToString() const = 0;

 protected:
  ~IToStringable() = default;
};

// Typed reading of fixed-width values from a byte stream. Widths are those of
// the wire, whatever the platform's types: bool 1 byte (0 false, anything
// else true), char 1, int16/uint16/WCHAR 2, int32/uint32/float 4,
// int64/uint64/double 8. A wide string is a 32-bit unsigned unit count and
// the units; a narrow string a 32-bit unsigned byte count and the bytes; no
// terminators. The byte order is the implementation's. Every operation
// succeeds or throws; a short read throws the class's ReadFully failure.
class IDataInputStream : public IInputStream {
 public:
  using IInputStream::Read;

  virtual void Read(bool& bValue) = 0;
  virtual void Read(std::int64_t& nValue) = 0;
  virtual void Read(std::uint64_t& nValue) = 0;
  virtual void Read(float& fValue) = 0;
  virtual void Read(double& dValue) = 0;
  virtual void Read(char& chValue) = 0;
  virtual void Read(std::int16_t& nValue) = 0;
  virtual void Read(std::int32_t& nValue) = 0;  // int and the 32-bit long
  virtual void Read(WCHAR& wchValue) = 0;
  virtual void Read(std::uint8_t& nValue) = 0;
  virtual void Read(std::uint16_t& nValue) = 0;
  virtual void Read(std::uint32_t& nValue) = 0;  // unsigned int and 32-bit unsigned long
  // The string grows as its bytes arrive, so a count larger than the data
  // that follows costs no more memory than the data; the short read then
  // fails as ReadFully does.
  virtual void Read(std::u16string& strValue) = 0;
  virtual void Read(std::string& strValue) = 0;  // both narrow-string forms (UTF-8 or bytes)

  // Reads exactly nCount bytes, or throws the class's failure.
  virtual void ReadFully(void* pBuffer, int nCount) = 0;

  // Calls obj.Deserialize(*this).
  IDataInputStream& operator>>(ISerializable& obj);
  template <class T>
  IDataInputStream& operator>>(T& value) requires requires(IDataInputStream& s, T& v) {
    s.Read(v);
  }
  {
    Read(value);
    return *this;
  }

 protected:
  ~IDataInputStream() = default;
};

// Typed writing, the counterpart of IDataInputStream with the same widths
// and encodings. Narrow text pointers are refused at compile time (they
// would otherwise bind to the bool overload): pass a std::string.
class IDataOutputStream : public IOutputStream {
 public:
  using IOutputStream::Write;

  virtual void Write(bool bValue) = 0;
  virtual void Write(std::int64_t nValue) = 0;
  virtual void Write(std::uint64_t nValue) = 0;
  virtual void Write(float fValue) = 0;
  virtual void Write(double dValue) = 0;
  virtual void Write(char chValue) = 0;
  virtual void Write(std::int16_t nValue) = 0;
  virtual void Write(std::int32_t nValue) = 0;
  virtual void Write(WCHAR wchValue) = 0;
  virtual void Write(std::uint8_t nValue) = 0;
  virtual void Write(std::uint16_t nValue) = 0;
  virtual void Write(std::uint32_t nValue) = 0;
  virtual void Write(const std::u16string& strValue) = 0;
  virtual void Write(const std::string& strValue) = 0;
  void Write(const char*) = delete;
  void Write(const WCHAR*) = delete;

  // Writes exactly nCount bytes, or throws the class's failure.
  virtual void WriteFully(const void* pBuffer, int nCount) = 0;

  // Calls obj.Serialize(*this).
  IDataOutputStream& operator<<(const ISerializable& obj);
  template <class T>
  IDataOutputStream& operator<<(const T& value) requires requires(IDataOutputStream& s, const T& v) {
    s.Write(v);
  }
  {
    Write(value);
    return *this;
  }
  IDataOutputStream& operator<<(const char*) = delete;
  IDataOutputStream& operator<<(const WCHAR*) = delete;

 protected:
  ~IDataOutputStream() = default;
};
