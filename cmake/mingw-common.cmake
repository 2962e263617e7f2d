# What both mingw-w64 cross builds share, once the including toolchain file has set
# QUENDAR_MINGW_TRIPLE, QUENDAR_MINGW_THREADS and QUENDAR_WINE_ARCH. Everything links its runtime
# statically, so the DLLs and the executables need nothing but the DLLs of Windows itself; the
# tests run under Wine through scripts/wine-run, in a Wine prefix of the build directory's own.
set(CMAKE_SYSTEM_NAME Windows)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENDAR_MINGW_THREADS)
set(CMAKE_C_COMPILER ${QUENDAR_MINGW_TRIPLE}-gcc-${QUENDAR_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${QUENDAR_MINGW_TRIPLE}-g++-${QUENDAR_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${QUENDAR_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QUENDAR_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QUENDAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static takes libgcc, libstdc++ (and libwinpthread) from their archives instead of their DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# CMake runs the tests (and lists them for gtest_discover_tests) through this. The prefix lives in
# the build directory; a try_compile project sees its own binary dir here, but never runs anything.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run --arch ${QUENDAR_WINE_ARCH}
    --prefix ${CMAKE_BINARY_DIR}/wine)
