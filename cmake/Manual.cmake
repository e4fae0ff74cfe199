# scribon_add_manual(PAGE SECTION): builds PAGE (a man page in this folder,
# e.g. scribon-eventlog.1) compressed, as Debian wants it, and installs it
# into man<SECTION> with the folder's other install rules.
include(GNUInstallDirs)
function(scribon_add_manual page section)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  string(REPLACE "." "_" target ${page})
  add_custom_target(${target}_manual ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
