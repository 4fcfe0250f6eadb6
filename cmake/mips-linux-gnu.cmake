# Cross build for the AP: 32-bit big-endian MIPS, Debian's g++-mips-linux-gnu.
# Tests built with this file run under qemu-mips (set as the emulator below).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

# APM_TARGET_PREFIX (cache or environment variable): a prefix with the
# target's Lua 5.1, libmosquitto and TLS libraries, as scripts/target-deps
# makes it.
if(NOT APM_TARGET_PREFIX AND DEFINED ENV{APM_TARGET_PREFIX})
  set(APM_TARGET_PREFIX "$ENV{APM_TARGET_PREFIX}")
endif()
set(APM_TARGET_PREFIX "${APM_TARGET_PREFIX}" CACHE PATH
    "Prefix of the target's Lua 5.1, libmosquitto and TLS libraries (scripts/target-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES APM_TARGET_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu ${APM_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator's root for the target's programs: the prefix's sysroot (the
# toolchain's libraries in /lib, the shared TLS libraries in /usr/lib), else
# the toolchain's own folder. The programs carry no run path: they find
# their libraries where the AP's loader does.
if(APM_TARGET_PREFIX AND EXISTS "${APM_TARGET_PREFIX}/sysroot")
  set(APM_TARGET_SYSROOT "${APM_TARGET_PREFIX}/sysroot")
else()
  set(APM_TARGET_SYSROOT /usr/mips-linux-gnu)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips;-L;${APM_TARGET_SYSROOT})
set(CMAKE_SKIP_BUILD_RPATH ON)

# Only the target's own packages: the host's Lua and libmosquitto must not be
# found for it (without target builds of them, the agents are left out).
set(ENV{PKG_CONFIG_PATH} "")
if(APM_TARGET_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${APM_TARGET_PREFIX}/lib/pkgconfig:/usr/lib/mips-linux-gnu/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/mips-linux-gnu/pkgconfig")
endif()
