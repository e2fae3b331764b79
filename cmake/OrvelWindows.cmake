# Included after project() in the Windows cross build (see mingw-w64.cmake): the wine emulator
# for ctest, GoogleTest compiled for Windows, and settings every Windows target shares.
include_guard(GLOBAL)

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

# Everything lands in one folder, beside the runtime DLLs, the way it ships.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The compiler's own runtime DLLs (C++ library, unwinder, threads) ship beside the executables;
# wine finds them there and, for tests, through WINEPATH.
set(ORVEL_MINGW_RUNTIME_DLLS)
foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
        message(FATAL_ERROR "mingw-w64 runtime ${_dll} not found")
    endif()
    list(APPEND ORVEL_MINGW_RUNTIME_DLLS ${_path})
endforeach()
file(COPY ${ORVEL_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_BINARY_DIR}/bin)

set(ORVEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(ORVEL_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
cmake_path(NORMAL_PATH ORVEL_WINE_RUN)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEL_WINE_RUN} --prefix ${ORVEL_WINEPREFIX} --path
                                  ${CMAKE_BINARY_DIR}/bin)

# wine's first start takes several seconds: do it while building, not inside a test's time limit.
add_custom_command(OUTPUT ${ORVEL_WINEPREFIX}/.orvel-booted
                   COMMAND ${ORVEL_WINE_RUN} --prefix ${ORVEL_WINEPREFIX} --boot
                   COMMENT "Preparing the wine prefix" VERBATIM)
add_custom_target(orvel_wineprefix ALL DEPENDS ${ORVEL_WINEPREFIX}/.orvel-booted)

# GoogleTest from Debian's source package, under the names find_package(GTest) gives on Linux.
if(NOT TARGET GTest::gtest AND EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(_lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${_lib})
            add_library(GTest::${_lib} ALIAS ${_lib})
        endif()
    endforeach()
    include(GoogleTest)
    # Listing a test binary's cases needs wine, which a plain build may not have a display for.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
