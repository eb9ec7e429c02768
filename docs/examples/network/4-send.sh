export OSTRID_DEVICE="$PWD/b"
ostrid vm listen 6000 --json --count 2 > b-inbox.jsonl &
listener=$!
until ostrid daemon status | grep -q '6000 -> '; do sleep 0.1; done   # B's listener is open
OSTRID_DEVICE="$PWD/a" ostrid vm send sms://+15555550102:6000 --text 'Hi B'   # 00
OSTRID_DEVICE="$PWD/a" ostrid vm send sms://+15555550102:6000 --hex 0001ff80  # 00
wait "$listener"
cat b-inbox.jsonl             # from sms://+15555550101: the text, then "data":"0001ff80"
