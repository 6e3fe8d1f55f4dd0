# The platform key and Debian architecture of each target processor
# (cmake -P tests/cmake/platform_key_test.cmake); "-" is no Debian
# architecture of its own.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/platform_key.cmake)

set(cases
    "x86_64|linux-amd64|amd64"
    "AMD64|linux-amd64|amd64"
    "aarch64|linux-arm64|arm64"
    "arm64|linux-arm64|arm64"
    "ARM64|linux-arm64|arm64"
    "armv7l|linux-armv7l|-"
    "riscv64|linux-riscv64|-"
    "i686|linux-i686|-")
set(failed 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 processor)
  list(GET parts 1 want_key)
  list(GET parts 2 want_deb)
  if(want_deb STREQUAL "-")
    set(want_deb "")
  endif()
  brisel_linux_platform("${processor}" key deb)
  if(NOT key STREQUAL want_key OR NOT deb STREQUAL want_deb)
    message(SEND_ERROR "${processor}: got '${key}' '${deb}', want '${want_key}' '${want_deb}'")
    set(failed 1)
  endif()
endforeach()
# macOS: the architectures the compiler builds for, else the building Mac's
# processor; several at once have no one key ("-").
set(darwin_cases
    "|x86_64|darwin-amd64"
    "|arm64|darwin-arm64"
    "x86_64|arm64|darwin-amd64"
    "arm64|x86_64|darwin-arm64"
    "arm64,x86_64|arm64|-")
foreach(c ${darwin_cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 architectures)
  list(GET parts 1 processor)
  list(GET parts 2 want_key)
  string(REPLACE "," ";" architectures "${architectures}")
  if(want_key STREQUAL "-")
    set(want_key "")
  endif()
  brisel_darwin_platform("${architectures}" "${processor}" key)
  if(NOT key STREQUAL want_key)
    message(SEND_ERROR "${architectures} on ${processor}: got '${key}', want '${want_key}'")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "platform keys wrong")
endif()
