# Cross-builds the Windows program on Debian with mingw-w64 (g++-mingw-w64-x86-64-posix).
# The posix thread model gives std::thread and std::mutex; everything is linked statically, so
# TideLark.exe needs no DLL beside it.
set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (TIDELARK_MINGW_TRIPLET x86_64-w64-mingw32)
set (CMAKE_C_COMPILER ${TIDELARK_MINGW_TRIPLET}-gcc-posix)
set (CMAKE_CXX_COMPILER ${TIDELARK_MINGW_TRIPLET}-g++-posix)
set (CMAKE_RC_COMPILER ${TIDELARK_MINGW_TRIPLET}-windres)
set (CMAKE_AR ${TIDELARK_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set (CMAKE_RANLIB ${TIDELARK_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The target's headers and libraries come from mingw's tree; programs run at build time (juceaide,
# convert) are the host's.
set (CMAKE_FIND_ROOT_PATH /usr/${TIDELARK_MINGW_TRIPLET})
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The framework's CMake package is the host's (it only describes sources and tools). It lives in
# the host's multiarch folder, which a search for Windows does not look in by itself.
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
file (GLOB TIDELARK_HOST_CMAKE_FOLDERS LIST_DIRECTORIES true /usr/lib/*-linux-gnu/cmake)
list (APPEND CMAKE_PREFIX_PATH ${TIDELARK_HOST_CMAKE_FOLDERS})

set (CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs built here run under Wine.
find_program (TIDELARK_WINE wine)
if (TIDELARK_WINE)
    set (CMAKE_CROSSCOMPILING_EMULATOR ${TIDELARK_WINE})
endif()
