# relvane_add_library(name [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library per src/ folder. Without SOURCES it takes every .cpp of
# the folder. Platform-specific code lives in whole files picked here by the
# target system: *_linux.cpp and linux/ on Linux, *_win32.cpp and win32/ on
# Windows, never #ifdef blocks inside functions.
set(RELVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion)

# GCC 12 reports maybe-uninitialized falsely inside std::optional and
# std::variant at -O3; the warning cannot be trusted there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RELVANE_WARNINGS -Wno-maybe-uninitialized)
endif()

function(relvane_apply_options target)
  target_compile_options(${target} PRIVATE ${RELVANE_WARNINGS})
  if(RELVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(relvane_platform_filter out)
  set(kept)
  foreach(f ${ARGN})
    if(WIN32 AND (f MATCHES "_linux\\.cpp$" OR f MATCHES "(^|/)linux/"))
      continue()
    endif()
    if(NOT WIN32 AND (f MATCHES "_win32\\.cpp$" OR f MATCHES "(^|/)win32/"))
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(relvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cpp)
  endif()
  relvane_platform_filter(sources ${sources})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  relvane_apply_options(${name})
endfunction()

# The options of all test code: the project's warnings, no optimisation (it
# halves the tests' build time; the code under test keeps the build's own),
# except in the thread sanitizer's build, whose checks make unoptimised code
# crawl.
function(relvane_test_options target)
  relvane_apply_options(${target})
  if(NOT RELVANE_SANITIZE_THREAD)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(WIN32)
    # GCC 12 for mingw warns falsely about overlapping copies inside
    # std::string at -O3.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# relvane_test_precompiled_headers(): the headers nearly every test file
# includes (GoogleTest, GoogleMock, fmt and the standard headers they share),
# precompiled once for the build by relvane_test_pch, with the test code's
# options, and reused by every test program: a fifth less compile time for a
# test file (their code, not their parsing, takes the rest). Called before
# the first relvane_add_tests. A build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON parses them in every file as before.
set(RELVANE_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <optional> <random> <set> <span> <sstream> <string> <string_view> <thread>
  <vector>)
function(relvane_test_precompiled_headers)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/relvane_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Owns the test programs' precompiled headers; no code.\n")
  add_library(relvane_test_pch OBJECT ${source})
  # The same dependencies as a test program, for the same include folders
  # and definitions.
  target_link_libraries(relvane_test_pch PRIVATE GTest::gtest GTest::gmock relvane_test_support)
  relvane_test_options(relvane_test_pch)
  target_precompile_headers(relvane_test_pch PRIVATE ${RELVANE_TEST_PCH_HEADERS})
endfunction()

# relvane_add_tests(name DEPS ... [RUNS_CLI] [NO_SANITIZER] [NO_SANITIZER_SUITES suite ...]
#                   [WAITING_SUITES suite ...]):
# one gtest executable per tests/ folder, made of every *_test.cpp in it.
# RUNS_CLI: its tests run relvane-cli (test::run_cli, test::cli_path), which
# is then built before it.
# The sanitizer stage (tools/test.sh asan) runs the tests of the code that
# meets a card's bytes and of the workers; tests that spend their time in
# the programs that make whole cards (mkfs, mtools, ImageMagick, ffmpeg) and
# in long scans and recoveries of them, and those of the window, carry the
# CTest label no-sanitizer and run in the ci stage only, which runs every
# test. NO_SANITIZER labels every test of the program and leaves the program
# out of the target sanitizer_tests (what the sanitizer stage builds);
# NO_SANITIZER_SUITES labels the tests of the suites named.
# WAITING_SUITES: suites whose tests spend their time waiting for a window
# under Xvfb, not on a processor; their label waits lets tools/test.sh run
# them beside the others instead of in one of their places.
# A suite of parameterised tests is named without the instantiation's prefix.
function(relvane_add_tests name)
  cmake_parse_arguments(ARG "RUNS_CLI;NO_SANITIZER" "" "DEPS;NO_SANITIZER_SUITES;WAITING_SUITES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # foo_linux_test.cpp and foo_win32_test.cpp test one platform's backend.
  set(kept)
  foreach(f ${sources})
    if((WIN32 AND f MATCHES "_linux_test\\.cpp$") OR (NOT WIN32 AND f MATCHES "_win32_test\\.cpp$"))
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  if(NOT kept)
    return()
  endif()
  add_executable(${name} ${kept})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main relvane_test_support)
  relvane_test_options(${name})
  if(ARG_RUNS_CLI)
    add_dependencies(${name} relvane-cli)
  endif()
  if(TARGET relvane_test_pch)
    target_precompile_headers(${name} REUSE_FROM relvane_test_pch)
  endif()
  if(WIN32)
    # Cross-built: tools/wine_tests.py runs it under Wine.
    set_property(GLOBAL APPEND PROPERTY RELVANE_WINDOWS_TEST_PROGRAMS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 900)
    relvane_label_tests(${name} "${ARG_NO_SANITIZER}" "${ARG_NO_SANITIZER_SUITES}" "${ARG_WAITING_SUITES}")
    if(NOT ARG_NO_SANITIZER)
      add_dependencies(sanitizer_tests ${name})
    endif()
  endif()
endfunction()

# The labels of a test program's tests, set by a script that ctest reads
# after the one gtest_discover_tests writes, which lists the tests found in
# ${name}_TESTS (or, when the program is not built, adds the failing
# placeholder test ${name}_NOT_BUILT).
function(relvane_label_tests name whole no_sanitizer_suites waiting_suites)
  if(NOT whole AND NOT no_sanitizer_suites AND NOT waiting_suites)
    return()
  endif()
  set(text "# The labels of ${name}'s tests (relvane_add_tests).\n")
  if(whole)
    string(APPEND text
      "if(NOT DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS no-sanitizer)\n"
      "endif()\n")
  endif()
  string(APPEND text "foreach(test IN LISTS ${name}_TESTS)\n  set(labels)\n")
  if(whole)
    string(APPEND text "  list(APPEND labels no-sanitizer)\n")
  endif()
  foreach(pair "no-sanitizer;${no_sanitizer_suites}" "waits;${waiting_suites}")
    list(POP_FRONT pair label)
    if(pair)
      list(JOIN pair "|" alternatives)
      string(APPEND text
        "  if(test MATCHES \"^([A-Za-z0-9_]+/)?(${alternatives})\\\\.\")\n"
        "    list(APPEND labels ${label})\n"
        "  endif()\n")
    endif()
  endforeach()
  string(APPEND text
    "  if(labels)\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
