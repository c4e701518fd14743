# How the program's libraries are declared.

# A library's headers are reachable only from what links it: its include folder holds
# one link, named like its source folder, so `#include "session/…"` without a link edge
# to the session library does not build.
function(varux_library name folder)
  add_library(${name} STATIC ${ARGN})
  set(include_dir ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${include_dir})
endfunction()

# Platform files, chosen the same way everywhere: POSIX files on every POSIX system,
# LINUX files on Linux only, WINDOWS files on Windows.
function(varux_platform_sources target)
  cmake_parse_arguments(PARSE_ARGV 1 files "" "" "POSIX;LINUX;WINDOWS")
  if(WIN32)
    target_sources(${target} PRIVATE ${files_WINDOWS})
  else()
    target_sources(${target} PRIVATE ${files_POSIX})
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      target_sources(${target} PRIVATE ${files_LINUX})
    endif()
  endif()
endfunction()
