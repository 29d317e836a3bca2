# Cross build for 32-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-i686). The posix-threads flavour of the compilers is used,
# so that std::thread and std::mutex exist; everything the binaries need
# from the compiler's run-time (libgcc, libstdc++, winpthread) is linked in
# statically, so the DLL and the test programs need no DLL beside them.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#         -DKALVOIO_LMDB_SOURCE_DIR=<lmdb source>/libraries/liblmdb
#
# KALVOIO_WIN_SYSROOT (optional): a prefix with cross-built libraries
# (GoogleTest) that find_package and find_library search as well.
# When wine is installed, test programs run under it (ctest, and the test
# discovery of GoogleTest).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KALVOIO_MINGW_TRIPLET i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KALVOIO_MINGW_TRIPLET}-gcc-posix ${KALVOIO_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KALVOIO_MINGW_TRIPLET}-g++-posix ${KALVOIO_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KALVOIO_MINGW_TRIPLET}-windres)
find_program(CMAKE_AR NAMES ${KALVOIO_MINGW_TRIPLET}-gcc-ar-posix ${KALVOIO_MINGW_TRIPLET}-ar)
find_program(CMAKE_RANLIB NAMES ${KALVOIO_MINGW_TRIPLET}-gcc-ranlib-posix ${KALVOIO_MINGW_TRIPLET}-ranlib)
find_program(CMAKE_OBJDUMP NAMES ${KALVOIO_MINGW_TRIPLET}-objdump)

# The sysroot variable reaches the try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALVOIO_WIN_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${KALVOIO_MINGW_TRIPLET})
if(KALVOIO_WIN_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KALVOIO_WIN_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later (the Win32 calls the engine uses exist since Vista).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Under wine, with a wine prefix of the build's own (unless WINEPREFIX says
# otherwise), so that running the tests never touches ~/.wine, and without
# wine's own diagnostics; a run that wine itself did not survive is run
# once more (wine-run.sh says when).
find_program(KALVOIO_WINE NAMES wine)
if(KALVOIO_WINE)
  if(DEFINED ENV{WINEPREFIX})
    set(KALVOIO_WINEPREFIX $ENV{WINEPREFIX})
  else()
    set(KALVOIO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${KALVOIO_WINEPREFIX} WINEDEBUG=-all
          WINEDLLOVERRIDES=mscoree,mshtml= sh
          ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KALVOIO_WINE})
endif()
