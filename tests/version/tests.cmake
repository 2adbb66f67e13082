tesk_tests(version tesk_version)
