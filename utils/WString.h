// Text building blocks: IWString, a view through which codecs read and append
// UTF-16 units without knowing where the text lives; RefStaticWString over a
// caller's fixed buffer (bounded) and RefWString over a caller's growable
// std::u16string; byte-wise widening of 8-bit text; UTF-8 <-> UTF-16.
//
// Neither view owns or frees the storage it is given. Indexes and counts are
// ints counting UTF-16 code units (a surrogate pair counts 2).
#pragma once

#include <string>

#include "platform/win_types.h"
#include "utils/IIOInterfaces.h"

class IWString : public IGetSizable, public IResizable {
 public:
  // GetSize: the number of units held. Resize: exactly that many units
  // afterwards.

  // Address of the unit at nIndex; valid until the text next changes.
  virtual WCHAR* GetBufferAt(int nIndex) = 0;
  // The unit at nIndex for 0 <= nIndex < GetSize(); 0 for any other index.
  virtual WCHAR GetAt(int nIndex) const = 0;
  // Adds one unit at the end.
  virtual void Append(WCHAR wch) = 0;
  // Prepares room for nCount units in total; the text is unchanged.
  virtual void Reserve(int nCount) = 0;
  // Copies the units from nIndex up to min(nIndex + nCount, GetSize()) into
  // pDest; returns how many were copied (0 when nIndex is at or past the end,
  // or when nIndex or nCount is negative).
  virtual int GetChars(int nIndex, WCHAR* pDest, int nCount) const = 0;

 protected:
  ~IWString() = default;
};

// An IWString over a caller's buffer of nCapacity units, nLength of them in
// use. No terminating zero is kept or written. Growing past the capacity
// (Append, Reserve, Resize) throws IOException with code 111 unchanged and
// the message "buffer overflow", leaving the object unchanged.
class RefStaticWString : public IWString {
 public:
  // nLength -1: the units before the first zero of pBuffer; nCapacity -1:
  // the length. (pBuffer, 256, 0) is an empty 256-unit text area. Other
  // values are brought into 0 <= length <= capacity (a null buffer: 0, 0).
  RefStaticWString(WCHAR* pBuffer, int nCapacity, int nLength);

  int GetSize() const override;
  // Resize to a size in 0..capacity sets the length (units beyond the old
  // length keep what the buffer held). Above the capacity: IOException 111
  // "buffer overflow"; below 0: IOException E_INVALIDARG "newSize cannot be
  // negative".
  void Resize(int nNewSize) override;
  WCHAR* GetBufferAt(int nIndex) override;
  WCHAR GetAt(int nIndex) const override;
  void Append(WCHAR wch) override;
  void Reserve(int nCount) override;
  int GetChars(int nIndex, WCHAR* pDest, int nCount) const override;

  // Append without failing: copy min(nCount, capacity - length) units (none
  // for a null text or a count below 1) and add them to the length.
  void AppendText(const WCHAR* pText, int nCount);
  // The same for 8-bit text, each byte widened to the unit of its value.
  void AppendText(const char* pText, int nCount);

  int GetCapacity() const { return m_nCapacity; }

 private:
  WCHAR* m_pBuffer;
  int m_nCapacity;
  int m_nLength;
};

// An IWString acting directly on a caller's std::u16string. Resize fills new
// units with zero. Nothing throws but the string's own allocation and length
// errors.
class RefWString : public IWString {
 public:
  explicit RefWString(std::u16string& str);

  int GetSize() const override;
  // A negative size throws std::length_error.
  void Resize(int nNewSize) override;
  WCHAR* GetBufferAt(int nIndex) override;
  WCHAR GetAt(int nIndex) const override;
  void Append(WCHAR wch) override;
  void Reserve(int nCount) override;
  int GetChars(int nIndex, WCHAR* pDest, int nCount) const override;

 private:
  std::u16string* m_pStr;
};

// Replaces the content of strDest with pszText widened byte by byte (0x00..
// 0xFF become U+0000..U+00FF); a null pointer gives "(null)".
void WidenAssign(std::u16string& strDest, const char* pszText);
// Appends pszText (null: "(null)") or str widened byte by byte.
void WidenAppend(std::u16string& strDest, const char* pszText);
void WidenAppend(std::u16string& strDest, const std::string& str);

// UTF-16 -> UTF-8. nCount units of pText (-1: up to its first zero unit).
// Returns a newly allocated zero-terminated buffer that the caller releases
// with free(), or null when memory runs out or pText is null. Unpaired
// surrogates become EF BF BD. Never throws.
char* WideToUtf8(const WCHAR* pText, int nCount);
// UTF-8 -> UTF-16. nCount bytes of pText (-1: up to its first zero byte).
// Returns a newly allocated zero-terminated buffer for free(), or null when
// memory runs out or pText is null. Ill-formed sequences become U+FFFD.
// Never throws.
WCHAR* Utf8ToWide(const char* pText, int nCount);
