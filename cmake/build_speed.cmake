# Build speed. scripts/test compiles the same sources five times (two presets, two sanitizer
# builds, the package's release build), and most of a file's compile time went into parsing the
# same few heavy headers again (the standard library, nlohmann-json, GoogleTest). Measured per
# translation unit with .ninja_log (scripts/slow-steps; README: "Build and test times").
#
# Included before any target exists, so the launcher, the linker and the unity setting reach every
# target; nimbra_share_precompiled_headers() runs after the last target is made.

# ccache, when installed: a build after the first on the same machine (another clone, a cleaned
# build folder) takes its objects from the cache. The launcher script sets the sloppiness that
# precompiled headers need and the depend mode, which spares the extra preprocessor run per file.
find_program(NIMBRA_CCACHE ccache)
if(NIMBRA_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/ccache-launch)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/ccache-launch)
endif()

# A faster linker where the system has one: mold for the Linux builds, lld for the mingw builds.
include(CheckLinkerFlag)
if(WIN32)
  set(_nimbra_fast_linker lld)
else()
  set(_nimbra_fast_linker mold)
endif()
check_linker_flag(CXX -fuse-ld=${_nimbra_fast_linker} NIMBRA_HAS_FAST_LINKER)
if(NIMBRA_HAS_FAST_LINKER)
  add_link_options(-fuse-ld=${_nimbra_fast_linker})
endif()

# Unity builds: a target's files are compiled a few at a time as one unit, so each batch parses
# the heavy headers once. File-local names that two files of one target share are renamed to say
# what they are. Configure with -DCMAKE_UNITY_BUILD=OFF to compile every file on its own (for
# example to see that each file includes what it uses).
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()
if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()
# A class defined in a .cpp file with a field of a file-local type is sound; included into a unity
# batch, the .cpp file looks like a header to GCC, which then warns about it.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Precompiled headers: one for the product's code and one for the test programs, each built once
# per build folder and reused by every target of its kind (the flags of all of them agree; GCC
# warns through -Winvalid-pch if one ever does not, and then reads the headers as text).
set(NIMBRA_PCH_PRODUCT_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
set(NIMBRA_PCH_TEST_HEADERS ${NIMBRA_PCH_PRODUCT_HEADERS} <gtest/gtest.h>)
option(NIMBRA_PRECOMPILED_HEADERS "Compile the common headers once per build folder" ON)

# The test programs' own code (the cases, their fixtures, GoogleTest) compiles at -O1 in the
# optimised test builds: it does not ship, and most of its compile time went into optimising
# GoogleTest's macros and the cases' lambdas at -O2. The product code the tests link (the
# libraries, the programs, the stand-ins) keeps the preset's flags.
function(nimbra_optimise_test_code_less target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()

# Every target made in `dir` and the folders below it.
function(_nimbra_targets_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _nimbra_targets_below(${_sub} _below)
    list(APPEND _targets ${_below})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Gives each of our compiled C++ targets the precompiled headers of its kind: the test programs
# (everything that links GoogleTest) the test set, the rest of our code the product set. Targets
# that do not build on our libraries (so lack the include folders the headers need) and the
# WebKitGTK targets (whose flags differ) keep compiling their headers as text.
function(nimbra_share_precompiled_headers)
  if(NOT NIMBRA_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(nimbra_platform PRIVATE ${NIMBRA_PCH_PRODUCT_HEADERS})
  if(TARGET nimbra_test_support)
    target_precompile_headers(nimbra_test_support PRIVATE ${NIMBRA_PCH_TEST_HEADERS})
    nimbra_optimise_test_code_less(nimbra_test_support)
  endif()
  _nimbra_targets_below(${CMAKE_SOURCE_DIR} _targets)
  foreach(_target IN LISTS _targets)
    if(_target STREQUAL "nimbra_platform" OR _target STREQUAL "nimbra_test_support")
      continue()
    endif()
    get_target_property(_type ${_target} TYPE)
    get_target_property(_source_dir ${_target} SOURCE_DIR)
    if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$"
       OR NOT _source_dir MATCHES "^${CMAKE_SOURCE_DIR}(/|$)")
      continue()
    endif()
    get_target_property(_links ${_target} LINK_LIBRARIES)
    if(NOT _links OR "${_links}" MATCHES "WEBKITGTK")
      continue()
    endif()
    if("${_links}" MATCHES "nimbra_test_support|GTest::")
      target_precompile_headers(${_target} REUSE_FROM nimbra_test_support)
      nimbra_optimise_test_code_less(${_target})
    elseif("${_links}" MATCHES "nimbra_")
      target_precompile_headers(${_target} REUSE_FROM nimbra_platform)
    endif()
  endforeach()
endfunction()
