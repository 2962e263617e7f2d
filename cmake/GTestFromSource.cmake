# GoogleTest for the cross build, compiled from the sources the system ships (/usr/src/googletest),
# since the system's own libraries are for the build machine. Provides GTest::gtest and
# GTest::gtest_main as find_package(GTest) does.
if(TARGET GTest::gtest)
  return()
endif()

set(QUENDAR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${QUENDAR_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QUENDAR_GTEST_SOURCE} (package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUENDAR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# The win32-thread runtime has no std::mutex: a port hook of ours stands in for the one class of
# GoogleTest that needs it, found before GoogleTest's own (empty) hook.
if(QUENDAR_MINGW_THREADS STREQUAL "win32")
  foreach(target gtest gtest_main)
    target_include_directories(${target} BEFORE PUBLIC
                               ${PROJECT_SOURCE_DIR}/tests/support/win32-thread)
  endforeach()
endif()

foreach(target gtest gtest_main)
  # Not our code: build it with its own flags, without our warnings (or -Werror).
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "")
  # And keep its headers from warning inside our tests.
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${includes})
endforeach()

# GoogleTest's own CMake names them GTest::gtest and GTest::gtest_main already; older ones did not.
foreach(target gtest gtest_main)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()
