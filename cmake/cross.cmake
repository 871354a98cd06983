# Shared part of the cross toolchains: the including file sets UPGRADE_CROSS_ARCH (Debian's name
# of the architecture), UPGRADE_CROSS_TRIPLE and UPGRADE_CROSS_PROCESSOR. The compilers are
# Debian's cross compilers; the architecture's own libraries (libcrypto, GoogleTest) come from
# build/sysroot/ARCH, which tools/cross-sysroot fills; the C library and libstdc++ from
# /usr/TRIPLE, which the cross compiler brings. Programs built here run under qemu-user, for CTest
# and for every program a test starts.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${UPGRADE_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${UPGRADE_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER ${UPGRADE_CROSS_TRIPLE}-g++-12)

get_filename_component(_upgrade_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(UPGRADE_SYSROOT "${_upgrade_source_dir}/build/sysroot/${UPGRADE_CROSS_ARCH}")
if(NOT EXISTS "${UPGRADE_SYSROOT}/usr/lib/${UPGRADE_CROSS_TRIPLE}/libcrypto.so")
  message(FATAL_ERROR "No libraries for ${UPGRADE_CROSS_ARCH} in ${UPGRADE_SYSROOT}: "
                      "run tools/cross-sysroot ${UPGRADE_CROSS_ARCH} first")
endif()

set(CMAKE_FIND_ROOT_PATH "${UPGRADE_SYSROOT}" /usr/${UPGRADE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL keeps its architecture's configuration header in the multiarch include folder.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${UPGRADE_SYSROOT}/usr/include/${UPGRADE_CROSS_TRIPLE}")

set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-${UPGRADE_CROSS_PROCESSOR} -L /usr/${UPGRADE_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=${UPGRADE_SYSROOT}/usr/lib/${UPGRADE_CROSS_TRIPLE})
# The libraries are found at run time through the emulator's LD_LIBRARY_PATH, and on the target
# machine where the system keeps them: a path into this build machine's sysroot has no place in
# the program, least of all in its package.
set(CMAKE_SKIP_RPATH ON)
