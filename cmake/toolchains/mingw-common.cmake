# Shared by the mingw-w64 toolchain files; they set SCRIBON_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

# The -posix variants: their libstdc++ has std::thread and std::mutex.
set(CMAKE_C_COMPILER ${SCRIBON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SCRIBON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SCRIBON_MINGW_TRIPLE}-windres)
set(CMAKE_MC_COMPILER ${SCRIBON_MINGW_TRIPLE}-windmc)
set(CMAKE_DLLTOOL ${SCRIBON_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJCOPY ${SCRIBON_MINGW_TRIPLE}-objcopy CACHE FILEPATH "objcopy for the target's PE files")
set(CMAKE_OBJDUMP ${SCRIBON_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target's PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${SCRIBON_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked in, so
# the DLL and the test programs import nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# No build machine's paths in what is shipped: the debug information names
# the sources relative to the source tree, and generated files relative to
# the build tree (GCC checks the last map given first).
get_filename_component(SCRIBON_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${SCRIBON_SOURCE_ROOT}/=  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_RC_FLAGS_INIT "")

# Programs built for Windows run under Wine, each in a prefix of its own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine-run.sh)
