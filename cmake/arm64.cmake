# Cross build for 64-bit ARM (Debian's arm64), run under qemu-user. See cross.cmake.
set(UPGRADE_CROSS_ARCH arm64)
set(UPGRADE_CROSS_TRIPLE aarch64-linux-gnu)
set(UPGRADE_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
