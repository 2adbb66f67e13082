tesk_tests(tesknetd tesknetd_cmd)
if(TARGET tesknetd_test)
  # The whole-process tests run the built program.
  add_dependencies(tesknetd_test tesknetd)
  target_compile_definitions(tesknetd_test PRIVATE TESKNETD_PATH="$<TARGET_FILE:tesknetd>")
endif()
