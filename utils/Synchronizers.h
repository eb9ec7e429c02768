// CEvent: a named event that the daemon creates (or opens, when another
// process of the device holds that name already), sets, and closes when it
// is destroyed. The daemon's one such event is OstridOnlySmsMsgEvent
// (daemon/OstridOnlySmsMsgEvent.h).
#pragma once

#include <string>

#include "platform/win_types.h"

class CEvent {
 public:
  // Creates the event, not signalled, or opens the live event of that name.
  // Throws HresultException (the system error, converted) when neither works;
  // the message is that of the line logged under "CEvent::CEvent".
  CEvent(const std::u16string& strName, bool bManualReset);
  // Closes the handle; a failure is logged, not thrown.
  virtual ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Signals the event; a failure is logged under "CEvent::SetEvent", not
  // thrown. Safe from any thread.
  void SetEvent();

  // The event's handle (owned by this object).
  HANDLE GetHandle() const { return m_hEvent; }

 private:
  std::u16string m_strName;
  HANDLE m_hEvent;
};
