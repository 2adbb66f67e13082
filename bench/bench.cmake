# Benchmarks: small driver programs for the scripts in bench/.
add_executable(tun_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/tun_bench.cpp)
target_link_libraries(tun_bench PRIVATE tesk_netadmin)

# Google Benchmark programs.
find_package(benchmark REQUIRED)
add_executable(identity_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/identity_bench.cpp)
target_link_libraries(identity_bench PRIVATE tesk_identity benchmark::benchmark benchmark::benchmark_main)
