# Cross build for 64-bit Windows with mingw-w64's posix-thread compilers (std::thread and
# friends need them). Tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# The host's /usr/include must never reach the cross compiler: it holds Linux headers. The
# header-only libraries we use are offered through a folder of links in the build tree instead.
if(NOT ORVEL_CROSS_HEADERS)
    set(ORVEL_CROSS_HEADERS ${CMAKE_BINARY_DIR}/cross-headers)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEL_CROSS_HEADERS)
file(MAKE_DIRECTORY ${ORVEL_CROSS_HEADERS}/include)
foreach(_entry asio asio.hpp nlohmann stb)
    if(EXISTS /usr/include/${_entry} AND NOT EXISTS ${ORVEL_CROSS_HEADERS}/include/${_entry})
        file(CREATE_LINK /usr/include/${_entry} ${ORVEL_CROSS_HEADERS}/include/${_entry} SYMBOLIC)
    endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${ORVEL_CROSS_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# After project(): GoogleTest for Windows and the Windows-wide settings.
get_filename_component(_here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
set(CMAKE_PROJECT_orvel_INCLUDE ${_here}/OrvelWindows.cmake)
