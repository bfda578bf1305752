# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu
# against the arm64 development packages of a multiarch system
# (dpkg --add-architecture arm64; scripts/install-deps.sh --arm64 sets it up).
# Test binaries run through qemu-user, so ctest works as on the build machine:
#   cmake -G Ninja -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#   ctest --test-dir build-arm64 -L unit
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEL_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ZEL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_TRIPLE}-g++)
# Multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu, headers are
# shared in /usr/include; the cross compiler searches both itself.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the arm64 .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEL_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest (and gtest's test discovery) start every target binary through qemu.
# The binaries link the multiarch arm64 libraries (libc6:arm64 comes with the
# dev packages), so they must also load with that C library's own loader in
# /lib. With -L /usr/aarch64-linux-gnu qemu would pick the cross toolchain's
# loader and C library instead, and that mix hangs in thread start-up; -L is
# only the fallback where no multiarch loader is installed.
find_program(ZEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
if(EXISTS /lib/ld-linux-aarch64.so.1)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64} -L /usr/${ZEL_TRIPLE})
endif()
