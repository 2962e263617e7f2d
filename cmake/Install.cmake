# What `cmake --install` (and `make install PREFIX=...`) puts under a prefix: the C API's library
# (shared and static) with its headers, a pkg-config file and a CMake package; the platform layer
# they stand on; quendar, vdshost and the extension it loads; and the Python module.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed under a prefix of their own, programs and libraries find their libraries relative to
# themselves. Under /usr the system's search path finds them, and a package carries no RUNPATH.
if(NOT WIN32 AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set_target_properties(quendar_api quendar_cli vdshost quendar platform PROPERTIES
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/..")
endif()

# The platform layer is a shared library of its own (one copy in each process), with a soname a
# distribution can ship; nothing is built against it but this project, so it has no link for
# developers (libquendar_platform.so).
if(NOT WIN32)
  set_target_properties(platform PROPERTIES VERSION ${QUENDAR_API_VERSION}
                                            SOVERSION ${QUENDAR_API_SOVERSION})
endif()

set_target_properties(quendar_api PROPERTIES EXPORT_NAME quendar)
target_include_directories(quendar_api INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS quendar_api EXPORT quendarTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quendar DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quendar_cli vdshost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  set_target_properties(quendar_api_static PROPERTIES EXPORT_NAME quendar_static)
  target_include_directories(quendar_api_static INTERFACE
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS quendar_api_static EXPORT quendarTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS platform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
  install(TARGETS quendar LIBRARY DESTINATION ${QUENDAR_EXTENSION_DIR})
else()
  install(FILES $<TARGET_FILE:quendar> DESTINATION ${CMAKE_INSTALL_BINDIR}) # beside vdshost.exe
endif()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quendar)
install(EXPORT quendarTargets NAMESPACE quendar:: DESTINATION ${package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quendarConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/quendarConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quendarConfigVersion.cmake
                                 VERSION ${QUENDAR_API_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quendarConfig.cmake ${CMAKE_BINARY_DIR}/quendarConfigVersion.cmake
        DESTINATION ${package_dir})

# The prefix is known only when the install runs (cmake --install --prefix), so the .pc file is
# written then.
install(CODE "
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUENDAR_API_VERSION \"${QUENDAR_API_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/quendar.pc.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/quendar.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/quendar.pc\")
")

# The Python module, where Debian's python3 looks under /usr (another prefix puts this folder on
# PYTHONPATH), with the way from there to the library.
if(NOT WIN32)
  set(QUENDAR_PYTHON_DIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages
      CACHE STRING "Where the Python module goes, relative to the prefix")
  file(RELATIVE_PATH to_library /${QUENDAR_PYTHON_DIR}/quendar
       /${CMAKE_INSTALL_LIBDIR}/libquendar.so.${QUENDAR_API_SOVERSION})
  file(WRITE ${CMAKE_BINARY_DIR}/python/_installed.py
       "# Written by the install: where the library is, from this folder.\n"
       "import os\n\n"
       "LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), \"${to_library}\")\n")
  install(FILES ${PROJECT_SOURCE_DIR}/python/quendar/__init__.py
                ${PROJECT_SOURCE_DIR}/python/quendar/py.typed
                ${CMAKE_BINARY_DIR}/python/_installed.py
          DESTINATION ${QUENDAR_PYTHON_DIR}/quendar)
endif()
