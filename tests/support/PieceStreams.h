// Byte streams for the tests that deliver and accept a few bytes at a time,
// so that readers and writers must loop until they are complete.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "utils/IIOInterfaces.h"

namespace testsupport {

// Delivers its bytes at most nPiece at a time; 0 at the end.
class PieceInputStream : public IInputStream {
 public:
  PieceInputStream(std::vector<BYTE> bytes, int nPiece) : m_bytes(std::move(bytes)), m_nPiece(nPiece) {}
  int Read(void* pBuffer, int nCount) override {
    ++m_nCalls;
    int n = std::min({nCount, m_nPiece, static_cast<int>(m_bytes.size()) - m_nPos});
    if (n <= 0) return 0;
    std::memcpy(pBuffer, m_bytes.data() + m_nPos, n);
    m_nPos += n;
    return n;
  }
  int ReadByte() override { return GenericReadByte(); }
  int Skip(int) override { return 0; }
  int Available() override { return static_cast<int>(m_bytes.size()) - m_nPos; }
  // How many bytes it has delivered.
  int Position() const { return m_nPos; }

  int m_nCalls = 0;  // calls of Read

 private:
  std::vector<BYTE> m_bytes;
  int m_nPiece;
  int m_nPos = 0;
};

// Accepts at most nPiece bytes per call and nLimit bytes in all (then 0).
class PieceOutputStream : public IOutputStream {
 public:
  explicit PieceOutputStream(int nPiece = INT_MAX, int nLimit = INT_MAX) : m_nPiece(nPiece), m_nLimit(nLimit) {}
  int Write(const void* pBuffer, int nCount) override {
    m_calls.push_back(nCount);
    int n = std::min({nCount, m_nPiece, m_nLimit - static_cast<int>(m_bytes.size())});
    if (n <= 0) return 0;
    const auto* p = static_cast<const BYTE*>(pBuffer);
    m_bytes.insert(m_bytes.end(), p, p + n);
    return n;
  }
  int WriteByte(BYTE byte) override { return GenericWriteByte(byte); }

  std::vector<BYTE> m_bytes;  // what it accepted
  std::vector<int> m_calls;   // the count asked for by each call of Write

 private:
  int m_nPiece;
  int m_nLimit;
};

}  // namespace testsupport
