# Third-party libraries, all from Debian packages; nothing is downloaded at configure time.

# nlohmann-json and standalone asio are header-only; the mingw build uses the same headers.
find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(ASIO_INCLUDE asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

# The Windows build must not see the rest of /usr/include (glibc's headers), so both
# libraries are exposed through a folder of links that holds nothing else.
set(NIMBRA_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty-include)
file(MAKE_DIRECTORY ${NIMBRA_THIRDPARTY_INCLUDE})
file(CREATE_LINK ${NLOHMANN_JSON_INCLUDE}/nlohmann ${NIMBRA_THIRDPARTY_INCLUDE}/nlohmann SYMBOLIC)
file(CREATE_LINK ${ASIO_INCLUDE}/asio ${NIMBRA_THIRDPARTY_INCLUDE}/asio SYMBOLIC)
file(CREATE_LINK ${ASIO_INCLUDE}/asio.hpp ${NIMBRA_THIRDPARTY_INCLUDE}/asio.hpp SYMBOLIC)

add_library(nimbra_thirdparty INTERFACE)
target_include_directories(nimbra_thirdparty SYSTEM INTERFACE ${NIMBRA_THIRDPARTY_INCLUDE})
# asio picks its handler allocator (aligned_alloc/free or operator new/delete) from whether the
# standard library's configuration was already seen when its own header is read, so a file that
# includes asio first and one that does not would free each other's blocks with the wrong call
# (asio caches them per thread). One fixed choice for every file keeps them in agreement.
target_compile_definitions(nimbra_thirdparty INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
find_package(Threads REQUIRED)
target_link_libraries(nimbra_thirdparty INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(nimbra_thirdparty INTERFACE ws2_32 mswsock)
endif()

# GoogleTest is built from Debian's source package for both presets, so Linux and Windows
# tests link the same framework.
if(BUILD_TESTING)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Test code, like our cases (cmake/build_speed.cmake): -O1 in the optimised test builds.
  foreach(_gtest_target IN ITEMS gtest gtest_main)
    nimbra_optimise_test_code_less(${_gtest_target})
  endforeach()

  if(NOT WIN32)
    find_package(benchmark REQUIRED)
  endif()
endif()
