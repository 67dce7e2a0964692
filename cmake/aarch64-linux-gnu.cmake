# Cross build for aarch64 Linux with Debian's cross compiler and multiarch libraries.
# VORN_SYSROOT, when set, is a directory holding unpacked arm64 packages that cannot
# be installed beside the native ones (ISA-L); it is searched too and the built
# programs find its libraries at run time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu / ${VORN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# pkg-config is asked for ISA-L only, which lives in the sysroot. The compiler checks
# read this file again without the setting, and must not undo it.
if(VORN_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} "${VORN_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VORN_SYSROOT}")
endif()
