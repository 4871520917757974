# Toolchain for the macOS compile check: arm64 macOS 11 with Zig's clang, which carries the
# macOS libc headers and libc++ (build/toolchains/zig, pinned by tools/zig and installed by
# scripts/setup). No macOS SDK is here, so no window (wxWidgets for Cocoa, WebKit) and no
# third-party macOS libraries: the check builds every translation unit of a macOS release
# except the window, against the third-party headers alone (cmake/macos-headers.cmake).
# scripts/macos-check configures and runs it inside a host build.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 = macOS 11

get_filename_component(_veltaris_zig_dir "${CMAKE_CURRENT_LIST_DIR}/zig" ABSOLUTE)
set(CMAKE_C_COMPILER "${_veltaris_zig_dir}/zig-cc")
set(CMAKE_CXX_COMPILER "${_veltaris_zig_dir}/zig-c++")
set(CMAKE_AR "${_veltaris_zig_dir}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_veltaris_zig_dir}/zig-ranlib" CACHE FILEPATH "" FORCE)
# The compilers' own target says macOS 11; CMake must add no -arch, -isysroot or
# -mmacosx-version-min of its own (there is no SDK to point at).
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

# libc++'s availability rules for macOS 11: a library call that Apple's libc++ of macOS 11
# lacks is an error here, as it would be against the real SDK.
set(CMAKE_C_FLAGS_INIT "-fno-sanitize=all")
set(CMAKE_CXX_FLAGS_INIT "-fno-sanitize=all -U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")

# Static libraries only: nothing is linked against libraries that are not here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VELTARIS_MACOS_CROSS_CHECK ON)
