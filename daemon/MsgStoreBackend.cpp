// The message store's backend interface.
#include "daemon/MsgStoreBackend.h"

MsgStoreBackend::~MsgStoreBackend() = default;
