tesk_tests(tesknetd tesknetd_cmd)
