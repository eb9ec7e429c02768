// Collects everything written to it and hands it to another output stream
// in one piece when flushed or destroyed, so that an answer built from many
// small typed writes leaves in one send.
#pragma once

#include "utils/ByteArray.h"
#include "utils/IIOInterfaces.h"

class BufferedOutputStream : public IOutputStream, public IFlushable {
 public:
  explicit BufferedOutputStream(IOutputStream& target);
  BufferedOutputStream(const BufferedOutputStream&) = delete;
  BufferedOutputStream& operator=(const BufferedOutputStream&) = delete;
  // Flushes. A failing flush throws from here, unless the object is being
  // destroyed while another exception propagates: then the failure is
  // written as an ERROR trace line and the pending bytes are dropped.
  ~BufferedOutputStream() noexcept(false);

  // Appends to the buffer; returns nCount (0 for a count below 1 or a null
  // buffer). Nothing reaches the target.
  int Write(const void* pBuffer, int nCount) override;
  int WriteByte(BYTE byte) override;
  // Nothing when empty. Otherwise the whole buffer goes to the target (one
  // Write, repeated only for what a partial Write left) and the buffer is
  // emptied; returns true. When the target stops short (a Write returns 0 or
  // less) it throws IOException 29 "write data truncated", keeping in the
  // buffer the bytes that were not written.
  bool Flush() override;

  // The bytes waiting for the next flush.
  int GetPendingSize() const { return m_buffer.GetSize(); }

 private:
  IOutputStream* m_pTarget;
  ByteArray m_buffer;
  int m_nUncaughtAtStart;
};
