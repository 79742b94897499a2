# Cross-builds for 64-bit Windows with Debian's mingw-w64. The -posix compilers
# are named on purpose: the unsuffixed ones use the win32 thread model, with
# which std::thread does not compile.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# Libraries and headers come only from the mingw-w64 tree and the folders given
# on the command line (-DCMAKE_FIND_ROOT_PATH=...), never from the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine.
find_program(KERNO_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KERNO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KERNO_WINE})
endif()
