# Who makes the product, in the words every shipped file uses (version resources, the package's
# copyright file and changelog), and quendar_version_resource(). Include this from the top
# directory: it enables the resource compiler there.
if(WIN32)
  enable_language(RC)
endif()

set(QUENDAR_PRODUCT_NAME "quendar")
set(QUENDAR_VENDOR "The quendar developers")
# The packages' maintainer, as Debian's control file and changelog want it.
set(QUENDAR_MAINTAINER "${QUENDAR_VENDOR} <quendar@example.org>")
set(QUENDAR_RELEASE_DATE "Thu, 24 Dec 2026 12:00:00 +0000")
set(QUENDAR_COPYRIGHT_YEARS "2026")
set(QUENDAR_COPYRIGHT "Copyright (C) ${QUENDAR_COPYRIGHT_YEARS} ${QUENDAR_VENDOR}")
set(QUENDAR_VERSION_RESOURCE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUENDAR_VERSION_RESOURCE_TEMPLATE})

# quendar_version_resource(TARGET DESCRIPTION): gives a Windows binary a VERSIONINFO resource with
# the project's version, so that its properties say which build it is. Elsewhere it does nothing.
function(quendar_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(file_type VFT_APP)
  else()
    set(file_type VFT_DLL)
  endif()
  # A resource version has four numbers; the project's has three.
  set(version_commas "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(original_name "$<TARGET_FILE_NAME:${target}>")
  file(READ ${QUENDAR_VERSION_RESOURCE_TEMPLATE} template)
  string(CONFIGURE "${template}" content @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${content}")
  target_sources(${target} PRIVATE ${rc})
endfunction()
