# Toolchain for the macos-arm64 preset: an Apple silicon Mac, macOS 11 or later (see macos-cross.cmake).
set(STV_MAC_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross.cmake)
