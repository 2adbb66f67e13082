tesk_tests(identity tesk_identity)
