ostrid radio fault refuse-registrations 3 --code 0x81000704
ostrid radio fault refuse-sends 1
ostrid radio fault fail-sends 1 --word 0x81000448 --skip 1
ostrid radio fault delay-results 500
ostrid radio fault silent
ostrid radio fault clear
