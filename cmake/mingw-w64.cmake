# Cross-compiling varux-vpn.exe with Debian's mingw-w64 (posix threads: std::thread and
# std::mutex need winpthreads). scripts/build-windows passes VARUX_OPENSSL_ROOT and
# VARUX_BOOST_INCLUDE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the mingw sysroot and our OpenSSL build, never from Linux.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VARUX_OPENSSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; one self-contained .exe without the compiler's runtime DLLs.
# The POSIX define gives localtime_r, as on Linux. GCC 12 warns falsely about overlapping
# copies inside std::string when it inlines deeply (its bug 105329).
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L -Wno-restrict")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
