# Cross build for 64-bit Windows with mingw-w64 (x86-64), its tests under 64-bit Wine; see
# mingw-common.cmake. Debian ships this compiler with the win32-thread runtime only (no
# std::thread, std::mutex or std::condition_variable), so the build makes the C API's
# quendar_api.dll and its tests (QUENDAR_API_ONLY), not the script host's programs.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUENDAR_MINGW_TRIPLE x86_64-w64-mingw32)
set(QUENDAR_WINE_ARCH win64)
set(QUENDAR_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
