# Benchmarks (Google Benchmark): one executable per bench/<name>_bench.cpp,
# named <name>_bench and linked with every package library. Run one with
#   cmake --build build --target <name>_bench && build/<name>_bench
find_package(benchmark REQUIRED)
set(tesk_bench_libs "")
foreach(pkg base netadmin socket servicemanager secretstore identity hostcred version)
  if(TARGET tesk_${pkg})
    list(APPEND tesk_bench_libs tesk_${pkg})
  endif()
endforeach()
file(GLOB tesk_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src IN LISTS tesk_bench_srcs)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${tesk_bench_libs} benchmark::benchmark benchmark::benchmark_main)
endforeach()
