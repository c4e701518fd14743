# Values fixed at build time that must match the service in use.
set(VARUX_DEFAULT_HOST "vpn.varux.example" CACHE STRING "Host inside the default server URL")
set(VARUX_E2EE_LABEL_C2S "varux-ws-e2ee-c2s-1" CACHE STRING "Key-derivation label, client to server (19 bytes)")
set(VARUX_E2EE_LABEL_S2C "varux-ws-e2ee-s2c-1" CACHE STRING "Key-derivation label, server to client (19 bytes)")
set(VARUX_FRAME_AD "varux-ws" CACHE STRING "Additional data of every sealed frame (8 bytes)")

function(varux_require_length name expected)
  string(LENGTH "${${name}}" actual)
  if(NOT actual EQUAL expected)
    message(FATAL_ERROR "${name} must be ${expected} bytes long, is ${actual}: \"${${name}}\"")
  endif()
endfunction()

if(VARUX_DEFAULT_HOST STREQUAL "")
  message(FATAL_ERROR "VARUX_DEFAULT_HOST must not be empty")
endif()
varux_require_length(VARUX_E2EE_LABEL_C2S 19)
varux_require_length(VARUX_E2EE_LABEL_S2C 19)
varux_require_length(VARUX_FRAME_AD 8)
if(VARUX_E2EE_LABEL_C2S STREQUAL VARUX_E2EE_LABEL_S2C)
  message(FATAL_ERROR "the two key-derivation labels must differ")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
# Reached through a link edge like every other header.
add_library(varux_build_settings INTERFACE)
target_include_directories(varux_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
