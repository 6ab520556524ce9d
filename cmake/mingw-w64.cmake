# Cross-building for 64-bit Windows with MinGW-w64 on Debian, tests run
# under Wine. The -posix compilers: the win32 thread model has no std::mutex.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries that Debian does not carry for MinGW (libcrypto, GoogleTest, the
# json headers) come from scripts/deps-windows.sh, in <build>/sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT CARDMW_WINDOWS_SYSROOT)
  set(CARDMW_WINDOWS_SYSROOT "${CMAKE_BINARY_DIR}/sysroot" CACHE PATH
      "Where scripts/deps-windows.sh put libcrypto, GoogleTest and the json headers")
endif()
# try_compile projects read this file again, in a folder of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CARDMW_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${CARDMW_WINDOWS_SYSROOT}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libcrypto is a static archive (FindOpenSSL then adds the Windows libraries
# it needs).
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No MinGW runtime DLL has to sit beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and other built programs run under Wine, with a prefix of the build's
# own so that the user's ~/.wine is never touched, and Wine's own chatter off;
# through wine-run.sh, so that no Wine service holds a test's output open.
find_program(CARDMW_WINE NAMES wine wine64)
if(CARDMW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_COMMAND};-E;env;WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CARDMW_WINE}")
endif()

# Test discovery runs the test programs: under Wine, at test time (when the
# Wine prefix exists and a wineserver runs), so that building runs nothing.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
