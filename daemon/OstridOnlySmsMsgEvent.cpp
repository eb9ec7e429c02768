// OstridOnlySmsMsgEvent (see OstridOnlySmsMsgEvent.h).
#include "daemon/OstridOnlySmsMsgEvent.h"

OstridOnlySmsMsgEvent::OstridOnlySmsMsgEvent() : CEvent(u"OstridOnlySmsMsgEvent", true) {}
