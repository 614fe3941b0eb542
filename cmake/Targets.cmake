# Project-wide compile flags and the helpers every folder uses to declare its targets.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# GCC 12 reports false -Wrestrict overlaps inside libstdc++'s inlined string concatenation.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

# In a unity batch every source but the first counts as a header to GCC, which then warns about
# each class that holds a type of its own file's anonymous namespace.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_UNITY_BUILD)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(RC_SANITIZE STREQUAL "address")
  # GCC 12 reports false maybe-uninitialized warnings in libstdc++ code under ASan.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(RC_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RC_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RC_SANITIZE must be empty, address or thread")
endif()
if(RC_BUILD_FUZZ)
  # Every library is instrumented for coverage so a fuzz target can link any of them; only the
  # fuzz targets link the fuzzer's runtime (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RC_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  if(NOT RC_SANITIZE STREQUAL "")
    message(FATAL_ERROR "RC_BUILD_FUZZ brings its own sanitizers: leave RC_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()
if(RC_SANITIZE STREQUAL "address")
  # Sanitizer builds are for tests: line tables only keep the heavy template code (Beast, Asio)
  # quick to compile while stack traces keep their lines. Under UBSan, GCC's -O1 spends twice the
  # time of -Og on that code.
  add_compile_options(-Og -g1)
elseif(RC_SANITIZE STREQUAL "thread")
  add_compile_options(-O1 -g1)
endif()

# rc_library(<folder-target> SOURCES ... [DEPS ...])
# Library targets are named after their folder with "/" replaced by "_".
function(rc_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# rc_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# Label "concurrency" puts a suite into the ThreadSanitizer run as well.
function(rc_test name)
  if(NOT RC_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "RC_SOURCE_DIR=${PROJECT_SOURCE_DIR};RC_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
