ostrid daemon status     # which device, what runs, the listeners
ostrid log               # the trace log as UTF-8; --follow keeps printing
ostrid --version; ostrid-daemon --version
