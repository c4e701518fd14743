# Libraries of the Windows build. Boost is used header-only, through a folder that holds
# nothing but a `boost` link, so no other Linux header can be found by mistake; Boost.JSON
# is compiled into varux_base. OpenSSL is the static mingw build of scripts/build-windows.
if(NOT VARUX_BOOST_INCLUDE OR NOT VARUX_OPENSSL_ROOT)
  message(FATAL_ERROR "the Windows build is configured by scripts/build-windows")
endif()

add_library(Boost::boost INTERFACE IMPORTED)
set_target_properties(Boost::boost PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VARUX_BOOST_INCLUDE})
add_library(Boost::json INTERFACE IMPORTED)
set_target_properties(Boost::json PROPERTIES INTERFACE_LINK_LIBRARIES Boost::boost
                                             INTERFACE_COMPILE_DEFINITIONS BOOST_JSON_NO_LIB)

set(OPENSSL_ROOT_DIR ${VARUX_OPENSSL_ROOT})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# What the static libcrypto calls in the system.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
