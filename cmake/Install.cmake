# What `cmake --install` puts in the prefix, by component:
#   runtime  the shared library (Linux) or Scribon.dll (Windows)
#   dev      scribon.h, the import library or the unversioned link, the CMake
#            package (Scribon::scribon) and scribon.pc
# The programs' own folders add theirs (eventlog: scribon-eventlog).
include(CMakePackageConfigHelpers)

set(SCRIBON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Scribon)

if(WIN32)
  install(TARGETS scribon EXPORT ScribonTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  # Shared libraries are not executable (Debian policy 8.1).
  install(TARGETS scribon EXPORT ScribonTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
            COMPONENT runtime NAMELINK_COMPONENT dev)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/scribon.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# find_package(Scribon 1.0 CONFIG): any 1.x satisfies a request for 1.0;
# the version file also refuses a build of the other pointer size.
install(EXPORT ScribonTargets NAMESPACE Scribon:: DESTINATION ${SCRIBON_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ScribonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ScribonConfig.cmake INSTALL_DESTINATION ${SCRIBON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ScribonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ScribonConfig.cmake ${PROJECT_BINARY_DIR}/ScribonConfigVersion.cmake
  DESTINATION ${SCRIBON_CMAKE_DIR} COMPONENT dev)

# scribon.pc names the prefix it is installed into, which is known only at
# install time (`cmake --install --prefix`, or a package's prefix).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(SCRIBON_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(SCRIBON_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
get_target_property(SCRIBON_PC_LIBNAME scribon OUTPUT_NAME)
if(NOT SCRIBON_PC_LIBNAME)
  set(SCRIBON_PC_LIBNAME scribon)
endif()
set(SCRIBON_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/scribon.pc.in ${PROJECT_BINARY_DIR}/scribon.pc.stage @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/scribon.pc.stage\" \"${PROJECT_BINARY_DIR}/scribon.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/scribon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)

# The forwarder's systemd unit and its example configuration go with the tool
# (its `forward` command). The unit names the tool by its installed path.
set(SCRIBON_FORWARD_UNIT ${PROJECT_SOURCE_DIR}/scribon-eventlog/systemd/scribon-eventlog-forward@.service)
if(TARGET scribon-eventlog AND EXISTS ${SCRIBON_FORWARD_UNIT})
  file(READ ${SCRIBON_FORWARD_UNIT} SCRIBON_UNIT_TEXT)
  string(REPLACE "/usr/bin/scribon-eventlog " "${CMAKE_INSTALL_FULL_BINDIR}/scribon-eventlog "
         SCRIBON_UNIT_TEXT "${SCRIBON_UNIT_TEXT}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/systemd/scribon-eventlog-forward@.service
       CONTENT "${SCRIBON_UNIT_TEXT}" @ONLY)
  # systemd reads units from lib/systemd/system of /usr and /usr/local.
  install(FILES ${PROJECT_BINARY_DIR}/systemd/scribon-eventlog-forward@.service
    DESTINATION lib/systemd/system COMPONENT eventlog)
  install(FILES ${PROJECT_SOURCE_DIR}/scribon-eventlog/systemd/forward.conf.example
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/scribon-eventlog/examples COMPONENT eventlog)
endif()

# The programs' manuals in Markdown, where their units' Documentation= points.
if(TARGET scribon-eventlog)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/scribon-eventlog.md ${PROJECT_SOURCE_DIR}/docs/forward.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/scribon-eventlog COMPONENT eventlog)
endif()
if(TARGET scribon-eventlogd)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/eventlogd.md ${PROJECT_SOURCE_DIR}/docs/eventlogd-protocol.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/scribon-eventlogd COMPONENT eventlogd)
endif()
