export PATH="$PWD/build:$PATH"
export OSTRID_DEVICE="$(mktemp -d)/device"
ostrid reg add 'HKCU\Software\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f
ostrid reg add 'HKCU\Software\Ostrid' /v Ostrid_Dir /d '\Ostrid' /f
mkdir -p "$OSTRID_DEVICE/fs/Ostrid"
ostrid-daemon &
ostrid daemon wait-started --timeout 30     # prints: started: 127.0.0.1:27021
