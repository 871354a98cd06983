# Build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, whose libstdc++ has
# std::thread); the programs built here, the tests among them, run under wine64. The Windows
# system's own libraries (kernel32, bcrypt, advapi32) come with the compiler as import libraries;
# GoogleTest, which Debian has for no Windows target, is built from its source package (the
# preset's UPGRADE_GTEST_SOURCE).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine keeps its Windows installation (the "prefix") in the build tree, never in the home
# directory, and says nothing of its own on standard error.
get_filename_component(_upgrade_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(UPGRADE_WINEPREFIX "${_upgrade_source_dir}/build/wine")
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${UPGRADE_WINEPREFIX}" WINEDEBUG=-all wine)
