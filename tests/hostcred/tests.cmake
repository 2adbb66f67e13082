tesk_tests(hostcred tesk_hostcred)
