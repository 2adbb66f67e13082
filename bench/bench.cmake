# Benchmarks: small driver programs for the scripts in bench/.
add_executable(tun_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/tun_bench.cpp)
target_link_libraries(tun_bench PRIVATE tesk_netadmin)
