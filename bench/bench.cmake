# Benchmarks. Every bench/<name>_bench.cpp is an executable <name>_bench linked
# with every package library. Google Benchmark programs get its main; driver
# programs for the scripts in bench/ have their own main and are listed here.
find_package(benchmark REQUIRED)
set(tesk_bench_drivers tun_bench cred_records_bench daemon_bench)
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
# The floors of bench/daemon.sh's start-up figure: readiness and nothing else,
# linked like tesknetd and, for comparison, with the shared C++ runtime.
add_executable(ready_floor ${CMAKE_CURRENT_SOURCE_DIR}/bench/ready_floor.cpp)
target_link_options(ready_floor PRIVATE -static-libstdc++ -static-libgcc)
add_executable(ready_floor_shared ${CMAKE_CURRENT_SOURCE_DIR}/bench/ready_floor.cpp)
# Loaded although unused, as a program that uses it would load it.
target_link_options(ready_floor_shared PRIVATE LINKER:--no-as-needed)
