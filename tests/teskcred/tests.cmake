tesk_tests(teskcred teskcred_cmd)
if(TARGET teskcred_test)
  # The program tests run the built tool itself.
  add_dependencies(teskcred_test teskcred)
  target_compile_definitions(teskcred_test PRIVATE TESKCRED_PROGRAM="$<TARGET_FILE:teskcred>")
endif()
