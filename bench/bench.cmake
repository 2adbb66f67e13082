# Benchmarks. Every bench/<name>_bench.cpp is an executable <name>_bench linked
# with every package library. Google Benchmark programs get its main; driver
# programs for the scripts in bench/ have their own main and are listed here.
find_package(benchmark REQUIRED)
set(tesk_bench_drivers tun_bench cred_records_bench)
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
  target_link_libraries(${name} PRIVATE ${tesk_bench_libs})
  if(NOT name IN_LIST tesk_bench_drivers)
    target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main)
  endif()
endforeach()
# The request server's benchmark logs through the daemon's own logger.
if(TARGET server_bench AND TARGET tesknetd_cmd)
  target_link_libraries(server_bench PRIVATE tesknetd_cmd)
endif()
