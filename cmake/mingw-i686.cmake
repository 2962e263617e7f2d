# Cross build for 32-bit Windows with mingw-w64 (i686); see mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUENDAR_MINGW_TRIPLE i686-w64-mingw32)
set(QUENDAR_WINE_ARCH win32)
# The posix-thread variants by default: std::thread, std::mutex and std::condition_variable need
# winpthread, which the win32-thread variants lack. quendar.dll is built on its own with the
# win32-thread variant (QUENDAR_MINGW_THREADS=win32; see extension/CMakeLists.txt).
if(NOT QUENDAR_MINGW_THREADS)
  set(QUENDAR_MINGW_THREADS posix)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
