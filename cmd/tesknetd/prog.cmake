# tesknetd: everything but main() is a library, so the tests link the same code.
file(GLOB tesknetd_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd/*.cpp)
list(REMOVE_ITEM tesknetd_srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd/main.cpp)
add_library(tesknetd_cmd STATIC ${tesknetd_srcs})
target_include_directories(tesknetd_cmd PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd)
target_link_libraries(tesknetd_cmd PUBLIC tesk_base tesk_version tesk_socket tesk_servicemanager tesk_netadmin
                                          nlohmann_json::nlohmann_json)
add_executable(tesknetd ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd/main.cpp)
target_link_libraries(tesknetd PRIVATE tesknetd_cmd)
