# Cross build for IBM Z (Debian's s390x), a big-endian machine, run under qemu-user. See
# cross.cmake.
set(UPGRADE_CROSS_ARCH s390x)
set(UPGRADE_CROSS_TRIPLE s390x-linux-gnu)
set(UPGRADE_CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
