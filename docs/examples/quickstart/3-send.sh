ostrid reg add 'HKCU\Software\Ostrid' /v RunWmaTck /t REG_DWORD /d 1 /f   # test-kit mode
ostrid vm send sms://+4471234567:5000 --text Hi   # to another device; prints 00
ostrid radio sent                                 # what the network took, one line an SMS
rm -f ready
ostrid vm wait sms://:6000 --ready-file ready &   # the test kit waits on port 6000
until [ -e ready ] || ! kill -0 "$!" 2>/dev/null; do sleep 0.05; done   # until the wait is armed
ostrid vm send sms://+15555550100:6000 --text Hi  # to the device's own number: it comes back
wait "$!"                                         # the waiting test kit prints it
