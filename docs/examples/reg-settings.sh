ostrid reg add 'HKCU\Software\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f
ostrid reg add 'HKCU\Software\Ostrid' /v Ostrid_Dir /d '\Ostrid' /f
ostrid push add 5000 --suite Suite --vendor Vendor --class MyClass
ostrid reg query 'HKCU\Software\Ostrid' /s
