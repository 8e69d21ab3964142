# Builds the Linux bundle with the host's clang against a Debian 11 root
# (scripts/linux-roots.sh): its glibc, libstdc++ and libraries' headers, so
# that the program needs no newer glibc than the oldest system it runs on.
#   -DQUELLVAR_SYSROOT=<roots>/build
# Also read where CMake checks the compiler, in projects of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELLVAR_SYSROOT)
if(NOT QUELLVAR_SYSROOT)
  message(FATAL_ERROR "QUELLVAR_SYSROOT must name the build root scripts/linux-roots.sh made")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSROOT "${QUELLVAR_SYSROOT}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${QUELLVAR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUELLVAR_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUELLVAR_SYSROOT}/usr/lib/x86_64-linux-gnu/pkgconfig:${QUELLVAR_SYSROOT}/usr/share/pkgconfig")
