ostrid daemon stop               # waits until the daemon has ended
kill "$radio"                    # the simulated network
