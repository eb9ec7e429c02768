ostrid daemon status     # daemon: running (window 0x...) / OstridDaemon: 127.0.0.1:27021
iconv -f UTF-16LE -t UTF-8 "$OSTRID_DEVICE/fs/Ostrid/OstridDaemon.log.txt"
