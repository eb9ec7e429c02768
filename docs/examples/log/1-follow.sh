ostrid radio deliver --from +4471234567 --port 5002 --text Hi --time 2009-06-01T00:00:00Z
until ostrid log | grep 'port 5002: no listener' >/dev/null; do sleep 0.1; done
ostrid log --level info | grep 'SmsEvent.*port 5002'
# [INFO][SmsEvent]received from +4471234567 to port 5002, 1 part
# [INFO][SmsEvent]dropped from +4471234567 to port 5002: no listener and no push entry
ostrid log --level error | tail -n 1     # only ERROR lines; error numbers get their names
