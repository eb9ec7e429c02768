rm -f ready
ostrid vm listen 5000 --count 1 --timeout 60 --ready-file ready &   # a VM's listener on port 5000
until [ -e ready ] || ! kill -0 "$!" 2>/dev/null; do sleep 0.05; done   # until it listens
ostrid radio deliver --from +4471234567 --port 5000 --text Hello
wait "$!"                        # the listener prints the message (text: Hello) and ends
