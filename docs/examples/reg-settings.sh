ostrid reg add 'HKCU\Software\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f
ostrid reg add 'HKCU\Software\Ostrid' /v Ostrid_Dir /d '\Ostrid' /f
ostrid reg add 'HKCU\Software\Ostrid\PushRegistry\sms' /v 5000 /d '*\tSuite\tVendor\tMyClass' /f
ostrid reg query 'HKCU\Software\Ostrid' /s
