# The README beside the manual pages, and the Debian package: `cpack -G DEB`.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varux-vpn)

set(CPACK_PACKAGE_NAME varux-vpn)
set(CPACK_PACKAGE_VENDOR "varux")
set(CPACK_PACKAGE_CONTACT "varux VPN Desktop team <vpn-desktop@varux.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console VPN client tunnelling IPv4 over WebSocket")
# Debian shows the long description as is: lines kept short.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "varux-vpn carries the machine's IPv4 traffic through a tunnel interface to"
       "a VPN node over one WebSocket connection (normally TLS), optionally sealing"
       "every packet with ChaCha20-Poly1305, driven by a full-screen terminal"
       "interface or headless."
       "varux-node is a node and coordinator for hosting one's own service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from what the binaries really link (libssl3,
# libboost-json1.81.0, libstdc++6, libc6); the address and route commands need ip.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Packaging takes what the build made (build first): installing never starts a
# build of every target, tests included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
