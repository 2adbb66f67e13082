# teskcred: everything but main() is a library, so the tests link the same code.
file(GLOB teskcred_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/teskcred/*.cpp)
list(REMOVE_ITEM teskcred_srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmd/teskcred/main.cpp)
add_library(teskcred_cmd STATIC ${teskcred_srcs})
target_include_directories(teskcred_cmd PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/cmd/teskcred)
target_link_libraries(teskcred_cmd PUBLIC tesk_base tesk_hostcred tesk_identity tesk_secretstore)
add_executable(teskcred ${CMAKE_CURRENT_SOURCE_DIR}/cmd/teskcred/main.cpp)
target_link_libraries(teskcred PRIVATE teskcred_cmd)
if(NOT TESK_SANITIZE)
  # A command is a handful of short child processes: the C++ runtime linked in
  # saves about 2 ms of dynamic loading on every start.
  target_link_options(teskcred PRIVATE -static-libstdc++ -static-libgcc)
endif()
install(TARGETS teskcred RUNTIME DESTINATION sbin)
