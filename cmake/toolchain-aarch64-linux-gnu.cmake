# Cross build for 64-bit ARM Linux on a Debian 12 machine of another
# architecture (scripts/build-arm64; the packages: scripts/install-deps-arm64):
# Debian's cross compiler, the arm64 libraries installed side by side
# (multiarch: /usr/lib/aarch64-linux-gnu, found through their pkg-config files
# there), and the user-mode emulator that runs the arm64 programs at test time
# (ctest, and the tests' own test lists).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_STRIP aarch64-linux-gnu-strip)

# Libraries, headers and CMake packages for the target only; programs (the
# emulator, pkg-config, go, python3) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the arm64 libraries' files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator loads the arm64 programs with the multiarch C library
# (libc6:arm64: /lib/ld-linux-aarch64.so.1 and /lib/aarch64-linux-gnu), as the
# kernel's binfmt registration does for the programs the tests start. Not
# with "-L /usr/aarch64-linux-gnu": that takes the loader from the cross
# compiler's copy of the C library, a different build from the multiarch
# libc.so.6 it then finds, and a loader and C library of two builds do not
# work together (a test hung, spinning).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# prometheus-cpp's arm64 development files live apart (they cannot be installed
# beside the amd64 ones): scripts/install-deps-arm64 unpacks them there.
set(prometheus-cpp_DIR /opt/brisel-cross/arm64/usr/lib/aarch64-linux-gnu/cmake/prometheus-cpp)
