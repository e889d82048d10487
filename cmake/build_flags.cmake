# The warnings and sanitizer flags of the build, on one interface target that every library of
# src/ links (tembra_common passes it on to everything built on it: tests, fuzzers, benchmarks).
add_library(tembra_build_flags INTERFACE)
target_compile_options(tembra_build_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
# In a unity build each file is compiled as if included by another, so GCC takes the types of
# its anonymous namespace for a header's and warns where a coroutine frame holds one.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tembra_build_flags INTERFACE -Wno-subobject-linkage)
endif()

if(TEMBRA_SANITIZE)
  target_compile_options(tembra_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tembra_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(TEMBRA_TSAN)
  if(TEMBRA_SANITIZE OR TEMBRA_FUZZ)
    message(FATAL_ERROR "TEMBRA_TSAN cannot be combined with AddressSanitizer")
  endif()
  target_compile_options(tembra_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tembra_build_flags INTERFACE -fsanitize=thread)
endif()
if(TEMBRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TEMBRA_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage for libFuzzer everywhere; the fuzz targets themselves link the fuzzer's main.
  # (-fsanitize=function cannot be combined with coverage on the coroutine code.)
  target_compile_options(tembra_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tembra_build_flags INTERFACE -fsanitize=address,undefined)
endif()
