# The portable core, the console programs and their tests as 32-bit x86 Linux programs (multilib
# g++ -m32, Debian's i386 libraries), so that the shipped programs' data model (32-bit size_t and
# pointers, 64-bit file offsets) is what the tests run with. CTest runs them through i386-run.sh:
# natively where the machine executes 32-bit x86 code, under qemu-i386 where it cannot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Package configurations of the i386 architecture only (libraries are found through the
# architecture folder above).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Natively where the machine runs 32-bit x86 programs, else under qemu-i386 (i386-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/i386-run.sh")
