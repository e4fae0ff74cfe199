# Windows: one .zip per architecture with what the install rules put in the
# prefix.
set(CPACK_GENERATOR ZIP)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_SYSTEM_NAME win64)
endif()
# The DLL and the tool, the import libraries and header, the licence and
# docs; Scribon.dll.debug (component debug) stays out of what users ship.
set(CPACK_COMPONENTS_ALL runtime dev doc eventlog)
# One archive holding the components listed.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
