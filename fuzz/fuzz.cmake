# libFuzzer targets, built with clang when TESK_FUZZ is on. Each target is
# fuzz/<name>_fuzz.cpp with its seed corpus in fuzz/corpus/<name>/; declare it
# below with the libraries it needs:
#   tesk_fuzz(<name> <libraries>...)
# scripts/fuzz.sh builds and runs every declared target.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TESK_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16")
endif()

set(TESK_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Clang 16 implements what libstdc++ 12's <expected> needs but still reports
# concepts at 201907, which hides std::expected; announce the C++20 level.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  set(TESK_FUZZ_COMPAT -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# The libraries get coverage feedback and the sanitizers too.
get_property(tesk_targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(t IN LISTS tesk_targets)
  get_target_property(type ${t} TYPE)
  target_compile_options(${t} PRIVATE ${TESK_FUZZ_COMPAT})
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link ${TESK_FUZZ_SANITIZERS})
  endif()
endforeach()

set(TESK_FUZZ_TARGETS "")
function(tesk_fuzz name)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
  target_compile_options(fuzz_${name} PRIVATE ${TESK_FUZZ_COMPAT} -fsanitize=fuzzer ${TESK_FUZZ_SANITIZERS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${TESK_FUZZ_SANITIZERS})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TESK_FUZZ_TARGETS ${name})
endfunction()

tesk_fuzz(decode_message tesk_netadmin)
tesk_fuzz(parse_descriptors tesk_netadmin)
tesk_fuzz(decode_record tesk_identity)

# The list of targets for scripts/fuzz.sh.
get_property(fuzz_names GLOBAL PROPERTY TESK_FUZZ_TARGETS)
list(JOIN fuzz_names "\n" fuzz_lines)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${fuzz_lines}\n")
