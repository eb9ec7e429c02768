ostrid daemon status             # the device, the daemon, the radio, the listeners, the store
