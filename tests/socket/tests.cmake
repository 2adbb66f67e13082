tesk_tests(socket tesk_socket)
