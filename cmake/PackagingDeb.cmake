# Debian packages, one per component, along Debian's split:
#   libscribon1       the shared library (runtime)
#   libscribon-dev    header, unversioned link, CMake package, scribon.pc (dev)
#   scribon-eventlog  the tool with its manual and completions (eventlog)
#   scribon-eventlogd the service and its units (eventlogd), once built
# plus a -dbgsym package of debug files for each package with binaries.
# Build them from a tree configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package.sh), so that the library lands in the multiarch folder.
set(SCRIBON_PACKAGE_MAINTAINER "The Scribon developers <scribon-developers@lists.example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SCRIBON_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies from dpkg-shlibdeps; a shlibs file for packages built on ours.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# libscribon-dev depends on libscribon1 of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Binaries are stripped; their debug information goes to -dbgsym packages.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# CPack's -dbgsym packages list their files by absolute staging paths and
# carry no documentation: rewritten once built.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/RepairDebugPackages.cmake)

set(SCRIBON_DEB_runtime libscribon1)
set(SCRIBON_DEB_dev libscribon-dev)
set(SCRIBON_DEB_eventlog scribon-eventlog)
set(SCRIBON_DEB_eventlogd scribon-eventlogd)

# Each package's description: its synopsis, then paragraphs. CPack puts a
# summary other than its default before each of them, so it gets the default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(SCRIBON_DEB_ABOUT "Scribon lets any program that can call a C function write a message into
the machine's event log. Its one function, LogInformation, registers the
named event source when needed and appends one information entry holding
the caller's message exactly as given. On Linux the event log is a durable
store on embedded SQLite, shared safely by threads and processes.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "library writing messages into the event log
${SCRIBON_DEB_ABOUT}

This package holds the shared library.")
# ldconfig runs on install and removal: from the maintainer scripts CPack
# writes, and through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/libscribon1/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION "library writing messages into the event log - development files
${SCRIBON_DEB_ABOUT}

This package holds the header scribon.h, the link library, the CMake
package (find_package(Scribon) gives Scribon::scribon) and the pkg-config
file scribon.pc.")

set(CPACK_DEBIAN_EVENTLOG_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_EVENTLOG_DESCRIPTION "reads and manages the event log that Scribon writes
scribon-eventlog lists, filters, follows and exports the entries that
programs write through Scribon, and manages its logs and sources.")

set(CPACK_DEBIAN_EVENTLOGD_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_EVENTLOGD_DESCRIPTION "system service owning Scribon's shared event log
scribon-eventlogd keeps the machine's shared event log, to which programs
write through Scribon, with its systemd units.")

# Every package carries its copyright file and a changelog in Debian's
# format; a full `cmake --install` leaves them out.
set(SCRIBON_DEB_DOCS ${PROJECT_BINARY_DIR}/debian-docs)
file(MAKE_DIRECTORY ${SCRIBON_DEB_DOCS})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${SCRIBON_DEB_DOCS}/copyright @ONLY)
# The changelog's date is the release's date in CHANGELOG.md.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md SCRIBON_RELEASE_LINE
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9]+-[0-9]+-[0-9]+$")
if(NOT SCRIBON_RELEASE_LINE MATCHES "([0-9]+-[0-9]+-[0-9]+)$")
  message(FATAL_ERROR "CHANGELOG.md has no section '## [${PROJECT_VERSION}] - YYYY-MM-DD'")
endif()
execute_process(COMMAND date -u -d "${CMAKE_MATCH_1} 00:00:00" "+%a, %d %b %Y %H:%M:%S +0000"
  OUTPUT_VARIABLE SCRIBON_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${SCRIBON_DEB_DOCS}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${SCRIBON_DEB_DOCS}/changelog
  OUTPUT_FILE ${SCRIBON_DEB_DOCS}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

get_cmake_property(SCRIBON_INSTALL_COMPONENTS COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(component runtime dev eventlog eventlogd)
  if(component IN_LIST SCRIBON_INSTALL_COMPONENTS)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${SCRIBON_DEB_${component}})
        install(FILES ${SCRIBON_DEB_DOCS}/copyright ${SCRIBON_DEB_DOCS}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SCRIBON_DEB_${component}}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
