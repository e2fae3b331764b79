# Header-only and system libraries, found the same way on every build of the tree.
find_package(Threads REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(orvel_asio INTERFACE)
target_include_directories(orvel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Whether asio uses aligned_alloc depends on the include order of each file; one choice for every
# file keeps handlers allocated in one library and freed in another (app and engine) matched.
target_compile_definitions(orvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
    ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(orvel_asio INTERFACE Threads::Threads)
if(WIN32)
    target_compile_definitions(orvel_asio INTERFACE _WIN32_WINNT=0x0A00)
    target_link_libraries(orvel_asio INTERFACE ws2_32 mswsock)
endif()

find_path(NLOHMANN_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(orvel_json INTERFACE)
target_include_directories(orvel_json SYSTEM INTERFACE ${NLOHMANN_INCLUDE_DIR})

if(NOT ORVEL_FUZZ AND NOT CMAKE_CROSSCOMPILING)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
