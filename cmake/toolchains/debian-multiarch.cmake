# Shared part of the toolchain files for Debian's cross compilers and multiarch libraries.
# The including file sets SOTREL_DEBIAN_ARCH (Debian architecture), SOTREL_GNU_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and SOTREL_QEMU (the qemu-user program for that CPU).

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${SOTREL_GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SOTREL_GNU_TRIPLET}-g++)

# Multiarch puts the target's Qt and its CMake files under /usr/lib/<triplet>, which a root of
# / finds; /usr/<triplet> holds the cross compiler's own C library. Programs (moc) are the
# host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SOTREL_GNU_TRIPLET} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${SOTREL_GNU_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (systemd's unit directory) reads the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SOTREL_GNU_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Multiarch installs the target's dynamic loader and libraries on the host, so the host root is
# the emulator's library root. ctest and the test bench run target programs through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SOTREL_QEMU} -L /)
