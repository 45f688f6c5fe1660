# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# needed for std::thread and std::mutex). Test programs run under wine through
# tools/wine-run, which only starts inside the isolated network namespace.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OVRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OVRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(OVRA_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OVRA_TOOLCHAIN_ROOT}/tools/wine-run)
