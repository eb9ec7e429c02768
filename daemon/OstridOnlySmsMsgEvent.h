// The daemon's named manual-reset event "OstridOnlySmsMsgEvent", set after
// each incoming SMS so that other processes of the device can wait on it by
// name.
#pragma once

#include "utils/Synchronizers.h"

class OstridOnlySmsMsgEvent : public CEvent {
 public:
  // Creates (or opens) the event, not signalled; throws as CEvent does.
  OstridOnlySmsMsgEvent();
};
