# Cross-compiling the Windows programs as 64-bit x86 with the posix-thread MinGW-w64 compilers.
# The shipped programs are 32-bit (mingw-i686.cmake); this build runs the same sources and tests
# under 64-bit Wine on machines that cannot execute 32-bit x86 code (no ia32 support in the
# kernel), where 32-bit Wine cannot start at all.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
