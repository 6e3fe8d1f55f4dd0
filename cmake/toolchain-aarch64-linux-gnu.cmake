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

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)

# prometheus-cpp's arm64 development files live apart (they cannot be installed
# beside the amd64 ones): scripts/install-deps-arm64 unpacks them there.
set(prometheus-cpp_DIR /opt/brisel-cross/arm64/usr/lib/aarch64-linux-gnu/cmake/prometheus-cpp)
