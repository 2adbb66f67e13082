add_executable(tesknet-demo-client ${CMAKE_CURRENT_SOURCE_DIR}/examples/demo-client/main.cpp)
target_link_libraries(tesknet-demo-client PRIVATE tesk_netadmin)
