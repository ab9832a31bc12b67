# The fuzz build: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. The
# libraries are compiled with the fuzzer's coverage (fuzzer-no-link); only the targets link the
# fuzzer's main (tests/fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "NIMBRA_FUZZ needs clang (preset linux-fuzz)")
endif()
set(BUILD_TESTING OFF CACHE BOOL "" FORCE)
# Debian 12's libstdc++ offers std::expected only to a compiler that reports C++20 concepts in
# full (__cpp_concepts 202002L). Clang 16 implements what <expected> uses (conditionally trivial
# special members) but still reports 201907L, so the macro is raised for it here.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "NIMBRA_FUZZ needs clang 16 or later for std::expected with libstdc++")
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
