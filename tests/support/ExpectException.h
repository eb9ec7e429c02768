// Checks of the daemon's exceptions for the tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// Expects action() to throw IOException with exactly this code and message.
template <class F>
void ExpectIOException(F action, HRESULT hrExpected, const std::u16string& strMessage) {
  try {
    action();
    ADD_FAILURE() << "no exception";
  } catch (const IOException& e) {
    EXPECT_EQ(e.m_hr, hrExpected);
    EXPECT_EQ(e.getMessage(), strMessage) << "message: " << ToUtf8(e.getMessage());
  }
}

// The message (as UTF-8) of the CppException that action() throws, or
// "<no CppException>".
template <class F>
std::string CppExceptionMessage(F action) {
  try {
    action();
  } catch (const CppException& e) {
    return ToUtf8(e.getMessage());
  }
  return "<no CppException>";
}

}  // namespace testsupport
