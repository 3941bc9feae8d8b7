# Cross build for macOS with zig's clang (scripts/setup-mac installs it), included by
# macos-x86_64.cmake and macos-arm64.cmake after they set STV_MAC_ARCH. CMAKE_SYSTEM_NAME Darwin
# makes APPLE true, so the same rules pick the _darwin files and the Mac's libraries.
set(CMAKE_SYSTEM_NAME Darwin)
# Builds whose programs are not run here (tests/CMakeLists.txt compiles the tests faster for them).
set(STV_MAC_CROSS ON)
# Darwin 20 is macOS 11; CMake only asks whether the linker knows rpaths. The release built for is
# the wrappers' -target (scripts/setup-mac).
set(CMAKE_SYSTEM_VERSION 20.0)
if(STV_MAC_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

if(DEFINED ENV{STV_MAC_CACHE} AND NOT "$ENV{STV_MAC_CACHE}" STREQUAL "")
  set(_stv_cache "$ENV{STV_MAC_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_stv_cache "$ENV{XDG_CACHE_HOME}/stavenor/mac")
else()
  set(_stv_cache "$ENV{HOME}/.cache/stavenor/mac")
endif()
# Kept in the cache, so a later reconfigure from another environment still finds the same files.
set(STV_MAC_CACHE "${_stv_cache}" CACHE PATH "The macOS toolchain and libraries (scripts/setup-mac)")
set(STV_MAC_PREFIX "${STV_MAC_CACHE}/${STV_MAC_ARCH}")
if(NOT EXISTS "${STV_MAC_CACHE}/bin/${STV_MAC_ARCH}-macos-c++" OR NOT EXISTS "${STV_MAC_PREFIX}/lib")
  message(FATAL_ERROR "No macOS toolchain and libraries in ${STV_MAC_CACHE}: run scripts/setup mac, then scripts/mac-libs")
endif()

set(CMAKE_C_COMPILER "${STV_MAC_CACHE}/bin/${STV_MAC_ARCH}-macos-cc")
set(CMAKE_CXX_COMPILER "${STV_MAC_CACHE}/bin/${STV_MAC_ARCH}-macos-c++")
set(CMAKE_ASM_COMPILER "${STV_MAC_CACHE}/bin/${STV_MAC_ARCH}-macos-cc")
set(CMAKE_AR "${STV_MAC_CACHE}/bin/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${STV_MAC_CACHE}/bin/zig-ranlib" CACHE FILEPATH "")

# Libraries and headers come only from the Mac prefix that scripts/mac-libs fills (links to the
# platform-neutral headers of Debian's packages, and libraries built for this arch); never from
# the Linux system's folders. Programs (pkg-config, the build tools) are the host's.
set(CMAKE_FIND_ROOT_PATH "${STV_MAC_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${STV_MAC_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# CMake's checks compile without linking: a link at their -O0 would have zig build a second libc++
# (its Debug one) for nothing.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
