# Builds libzelcast for Android on 64-bit ARM with the Android NDK. This file
# only selects the target and hands over to the NDK's own toolchain file; it
# is not tested here (CI has no NDK), see the README's Android section.
#
#   cmake -G Ninja -B build-android \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/android-arm64.cmake \
#     -DANDROID_NDK=/path/to/android-ndk \
#     -DZEL_ANDROID_DEPS=/path/to/arm64-v8a/prefix \
#     -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_TOOLS=OFF
#
# ANDROID_NDK may also come from the environment (ANDROID_NDK_HOME or
# ANDROID_NDK_ROOT). OpenSSL 3 and FFmpeg (libavformat, libavcodec, libavutil,
# libswresample) must be built for arm64-v8a beforehand and installed under
# ZEL_ANDROID_DEPS (lib/, include/, lib/pkgconfig/): the NDK ships neither.
# With ANDROID defined the library logs through __android_log_print (tag
# "libzelcast") and links liblog; runtime/log.cc switches on __ANDROID__.
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK $ENV{ANDROID_NDK_HOME})
  elseif(DEFINED ENV{ANDROID_NDK_ROOT})
    set(ANDROID_NDK $ENV{ANDROID_NDK_ROOT})
  else()
    message(FATAL_ERROR "Set ANDROID_NDK (or ANDROID_NDK_HOME) to the Android NDK")
  endif()
endif()

set(ANDROID_ABI arm64-v8a CACHE STRING "Android ABI")
# Android 7.0 (API 24) by default; choose another with -DANDROID_PLATFORM=android-NN.
set(ANDROID_PLATFORM android-24 CACHE STRING "Minimum Android API level")
set(ANDROID_STL c++_shared CACHE STRING "Android C++ runtime")

include(${ANDROID_NDK}/build/cmake/android.toolchain.cmake)

# Look for OpenSSL and FFmpeg in the prepared prefix only, never on the host.
if(ZEL_ANDROID_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZEL_ANDROID_DEPS})
  set(OPENSSL_ROOT_DIR ${ZEL_ANDROID_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${ZEL_ANDROID_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
