// FileOutputStream: the trace log's file stream. It holds one file handle
// (null while no file is open) and the name the file was created with, and
// implements the byte-stream interfaces over it.
//
// Failures follow one rule: Create, Close and Flush report (an ERROR trace
// line) and return; Write, WriteByte, Seek, Tell, GetSize and Resize write the
// ERROR line and throw IOException with the system error converted to an
// HRESULT, or HresultException with the code 534 unconverted when a position
// or size does not fit an int. The object is not thread-safe; the trace log
// serialises its use.
#pragma once

#include <string>

#include "platform/win_types.h"
#include "utils/IIOInterfaces.h"

class FileOutputStream : public IOutputStream,
                         public IFlushable,
                         public ICloseable,
                         public ISeekable,
                         public IGetSizable,
                         public IResizable,
                         public IGetNamable {
 public:
  FileOutputStream();
  // Closes the file as Close does.
  ~FileOutputStream();
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  // Opens the device file strFileName for writing (others may read) with the
  // given creation disposition (CREATE_NEW ... TRUNCATE_EXISTING). A file
  // open before is closed first. False, with the ERROR line "<name>,
  // CreateFile() failed, err=<n>", when that fails; the handle stays null.
  bool Create(const std::u16string& strFileName, DWORD dwCreationDisposition);

  // Writes nCount bytes at the file pointer in one write; returns the count
  // written, 0 for null data or a count of 0 or less.
  int Write(const void* pBuffer, int nCount) override;
  // Writes one byte; returns 1.
  int WriteByte(BYTE byte) override;
  // Forces the data to storage; false after reporting the failure.
  bool Flush() override;
  // Closes the file if one is open; afterwards the handle is null and the
  // name empty, whatever happened.
  void Close() override;
  // Moves the pointer from the start (0), the current position (1) or the end
  // (2) and returns the new position; any other origin returns -1 and moves
  // nothing.
  int Seek(int nOffset, int nOrigin) override;
  int Tell() const override;
  // The file's size in bytes.
  int GetSize() const override;
  // Cuts or extends the file to nNewSize bytes; the file pointer stays where
  // it was (also beyond the new end).
  void Resize(int nNewSize) override;
  // The name given to Create (empty while closed).
  std::u16string GetName() const override;

  // The file handle, or null while closed.
  HANDLE GetHandle() const { return m_hFile; }

 private:
  HANDLE m_hFile;
  std::u16string m_strFileName;
};
