# Debian arm64: AArch64. Needs crossbuild-essential-arm64 and qtbase5-dev:arm64
# (scripts/cross-deps.sh arm64). Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(SOTREL_DEBIAN_ARCH arm64)
set(SOTREL_GNU_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SOTREL_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
