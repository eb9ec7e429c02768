// The message store's backend interface.
#include "daemon/MsgStoreBackend.h"

MsgStoreBackend::~MsgStoreBackend() = default;

bool MsgStoreBackend::Ready(MsgStoreContents* /*pLate*/) { return true; }
