# Build information for the version line: the project version, the commit
# from git when the source is a git checkout, and the build time in UTC
# (SOURCE_DATE_EPOCH is honoured for reproducible builds). Each can be set
# from outside: -DTESK_VERSION=... -DTESK_COMMIT=... -DTESK_BUILD_TIME=...
set(TESK_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text of the version line")
if(NOT DEFINED TESK_COMMIT OR TESK_COMMIT STREQUAL "")
  set(tesk_commit "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE tesk_git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE tesk_git_result ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE tesk_git_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(tesk_git_result EQUAL 0 AND tesk_git_head MATCHES "^[0-9a-f]+$")
      set(tesk_commit "${tesk_git_head}")
      # Configure again when HEAD moves, so the commit stays current.
      foreach(ref HEAD ${tesk_git_ref} packed-refs)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${ref}
                        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                        OUTPUT_VARIABLE tesk_git_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(tesk_git_file AND EXISTS "${tesk_git_file}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tesk_git_file}")
        endif()
      endforeach()
    endif()
  endif()
else()
  set(tesk_commit "${TESK_COMMIT}")
endif()
if(NOT DEFINED TESK_BUILD_TIME OR TESK_BUILD_TIME STREQUAL "")
  string(TIMESTAMP tesk_build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(tesk_build_time "${TESK_BUILD_TIME}")
endif()
set(tesk_version_text "${TESK_VERSION}")
if(tesk_version_text STREQUAL "")
  set(tesk_version_text "unknown")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/version/build_info.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/version/build_info.cpp @ONLY)
tesk_library(version tesk_base)
target_sources(tesk_version PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/version/build_info.cpp)
