ostrid network status --dir "$NETDIR"      # members: number, address, daemon, handles, waiting
ostrid network messages --dir "$NETDIR"    # one line a message: who to whom, and what became of it
