# Debian armhf: ARMv7 hard-float, 32-bit. Needs crossbuild-essential-armhf and qtbase5-dev:armhf
# (scripts/cross-deps.sh armhf). Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(SOTREL_DEBIAN_ARCH armhf)
set(SOTREL_GNU_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SOTREL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
