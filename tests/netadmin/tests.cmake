tesk_tests(netadmin tesk_netadmin)
