# tesknetd: everything but main() is a library, so the tests link the same code.
file(GLOB tesknetd_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd/*.cpp)
list(REMOVE_ITEM tesknetd_srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd/main.cpp)
add_library(tesknetd_cmd STATIC ${tesknetd_srcs})
target_include_directories(tesknetd_cmd PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd)
target_link_libraries(tesknetd_cmd PUBLIC tesk_base tesk_version tesk_socket tesk_servicemanager tesk_netadmin
                                          nlohmann_json::nlohmann_json)
add_executable(tesknetd ${CMAKE_CURRENT_SOURCE_DIR}/cmd/tesknetd/main.cpp)
target_link_libraries(tesknetd PRIVATE tesknetd_cmd)
# The daemon stays resident for the life of the host: link the C++ runtime
# into it, keeping only what it uses, so that its resident set holds a few
# hundred KiB of libstdc++ instead of the shared library's 1.5 MiB, and
# start-up skips that library's relocations. The sanitizer runtimes expect
# the shared C++ runtime, so sanitizer builds keep it.
if(NOT TESK_SANITIZE)
  target_link_options(tesknetd PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
endif()
