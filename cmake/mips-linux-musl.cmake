# Cross build for the target router: 32-bit big-endian MIPS (mips32r2), soft-float,
# musl, fully static. scripts/cross-mips builds the toolchain and the libraries and
# passes their locations:
#   WGBOX_CROSS_TOOLCHAIN  gcc + musl (bin/mips-linux-musl-*, sysroot mips-linux-musl/)
#   WGBOX_CROSS_PREFIX     cross-built libraries, plus an include directory of their
#                          own for the host's header-only libraries (Boost, fmt)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

foreach(var WGBOX_CROSS_TOOLCHAIN WGBOX_CROSS_PREFIX)
  if(NOT DEFINED ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set (scripts/cross-mips sets it)")
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WGBOX_CROSS_TOOLCHAIN WGBOX_CROSS_PREFIX)

set(CMAKE_C_COMPILER ${WGBOX_CROSS_TOOLCHAIN}/bin/mips-linux-musl-gcc)
set(CMAKE_CXX_COMPILER ${WGBOX_CROSS_TOOLCHAIN}/bin/mips-linux-musl-g++)
set(CMAKE_SYSROOT ${WGBOX_CROSS_TOOLCHAIN}/mips-linux-musl)

# Everything third-party comes from the cross prefix, never from the host.
set(CMAKE_FIND_ROOT_PATH ${WGBOX_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${WGBOX_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# Boost and fmt are header-only on the target; their package files live here.
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/cross/Boost)
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/cross/fmt)

# Flash is small: every function and object in its own section, so the static link
# drops what nothing reaches; -mno-shared uses absolute addresses and direct calls
# instead of the GOT, as only an executable can. Without RTTI the long type names
# of Asio's nested handler templates stay out (nothing of ours asks for types).
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections -mno-shared")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections -mno-shared -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
# A link map beside every executable, for scripts/size-report.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,-Map=<TARGET>.map <LINK_LIBRARIES>")

# Test programs run under qemu-user on a core without an FPU, so a stray
# hard-float instruction fails here rather than on the router.
find_program(WGBOX_QEMU_MIPS qemu-mips-static)
if(WGBOX_QEMU_MIPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WGBOX_QEMU_MIPS} -cpu 24Kc)
endif()
