# The engine's Windows build (included from engine/CMakeLists.txt): Dear ImGui compiled from
# Debian's source package and exported from the engine DLL, the Win32 view with its CPU
# rasteriser, stb_image built in.
set(ORVEL_IMGUI_FETCH_DIR ${CMAKE_BINARY_DIR}/imgui-src)
execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-imgui-source.sh ${ORVEL_IMGUI_FETCH_DIR}
    RESULT_VARIABLE _fetch_result)
if(NOT _fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the imgui source package (see the messages above)")
endif()
set(IMGUI_SOURCE_DIR ${ORVEL_IMGUI_FETCH_DIR}/imgui)
set(IMGUI_INCLUDE_DIR ${IMGUI_SOURCE_DIR})
set(STB_INCLUDE_DIR ${ORVEL_CROSS_HEADERS}/include/stb CACHE INTERNAL "")

add_library(orvel_engine SHARED
    ${_engine_sources}
    src/core/picker_win32.cpp
    src/core/stb_impl.cpp
    src/platform/win32_view.cpp
    src/platform/taskbar_win32.cpp
    src/platform/cpu_raster.cpp
    ${IMGUI_SOURCE_DIR}/imgui.cpp
    ${IMGUI_SOURCE_DIR}/imgui_draw.cpp
    ${IMGUI_SOURCE_DIR}/imgui_tables.cpp
    ${IMGUI_SOURCE_DIR}/imgui_widgets.cpp
    ${IMGUI_SOURCE_DIR}/misc/cpp/imgui_stdlib.cpp)
set_target_properties(orvel_engine PROPERTIES PREFIX "")
# Third-party sources are compiled as they come, without our warning flags.
set_source_files_properties(
    ${IMGUI_SOURCE_DIR}/imgui.cpp ${IMGUI_SOURCE_DIR}/imgui_draw.cpp
    ${IMGUI_SOURCE_DIR}/imgui_tables.cpp ${IMGUI_SOURCE_DIR}/imgui_widgets.cpp
    ${IMGUI_SOURCE_DIR}/misc/cpp/imgui_stdlib.cpp src/core/stb_impl.cpp
    PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(orvel_engine
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${IMGUI_INCLUDE_DIR} ${IMGUI_SOURCE_DIR}/misc/cpp
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${STB_INCLUDE_DIR})
# ImGui's functions are the engine's exports; the application module imports them. Characters
# are 32-bit so that text outside the Basic Multilingual Plane reaches the module whole.
target_compile_definitions(orvel_engine
    PRIVATE ORVEL_ENGINE_BUILDING "IMGUI_API=__declspec(dllexport)"
    INTERFACE "IMGUI_API=__declspec(dllimport)"
    PUBLIC IMGUI_USE_WCHAR32 UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
target_link_libraries(orvel_engine
    PUBLIC orvel_asio
    PRIVATE orvel_warnings ole32 shell32 uuid gdi32 user32 imm32)
# The rasteriser's span loops want vectorising, which -O2 leaves out.
set_source_files_properties(src/platform/cpu_raster.cpp PROPERTIES COMPILE_OPTIONS -O3)
