# Toolchain for the macos-x64 preset: an x86-64 Mac, macOS 11 or later (see macos-cross.cmake).
set(STV_MAC_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross.cmake)
