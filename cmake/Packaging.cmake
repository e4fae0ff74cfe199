# Packages with CPack (`cpack` in a build folder): Debian packages on Linux
# (PackagingDeb.cmake), a .zip per architecture on Windows
# (PackagingZip.cmake). They hold what the install rules install.
set(CPACK_PACKAGE_NAME scribon)
set(CPACK_PACKAGE_VENDOR "The Scribon developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git")

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingZip.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingDeb.cmake)
endif()
include(CPack)
