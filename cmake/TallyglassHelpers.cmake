# Helpers that give every tallyglass target the same language level, warnings and
# sanitizer options, and collect tests and benchmarks per layer.
#
#   tallyglass_library(records SOURCES a.cpp b.cpp DEPS fmt::fmt)
#     -> target tallyglass_records, alias tallyglass::records
#   tallyglass_test(records_test SOURCES a_test.cpp DEPS tallyglass::records)
#     (a test with LABELS concurrent also joins the concurrent_tests target)
#   tallyglass_bench_sources(a_bench.cpp)   # linked into tallyglass_bench

include_guard(GLOBAL)

function(tallyglass_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  # Designated initializers that leave members to their defaults are the
  # intended style for records and test tables; GCC 12 warns about them.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(TALLYGLASS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(tallyglass_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tallyglass_${name} STATIC ${ARG_SOURCES})
  add_library(tallyglass::${name} ALIAS tallyglass_${name})
  target_include_directories(tallyglass_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tallyglass_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tallyglass_target_options(tallyglass_${name})
endfunction()

function(tallyglass_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  tallyglass_target_options(${name})
endfunction()

# The command that runs a test with a /tmp of its own (tests/support/private-tmp), the build
# tree kept reachable wherever it is.
set(TALLYGLASS_PRIVATE_TMP ${PROJECT_SOURCE_DIR}/tests/support/private-tmp --keep ${CMAKE_BINARY_DIR} --)

# A GoogleTest executable whose cases are registered with CTest one by one.
# Extra PROPERTIES (for instance LABELS or TIMEOUT) go to every case. With PRIVATE_TMP each case
# (and every program it starts) runs with a /tmp of its own: the program's log path is fixed, and
# cases that start it then run side by side, each reading its own log whole.
function(tallyglass_test name)
  cmake_parse_arguments(ARG "PRIVATE_TMP" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  tallyglass_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  if(ARG_PRIVATE_TMP)
    # gtest_discover_tests runs the cases (and the listing of them) through this command.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${TALLYGLASS_PRIVATE_TMP}")
  endif()
  # The targets of tests labelled concurrent, built on their own by the concurrent_tests target
  # (the ThreadSanitizer pass of scripts/test runs only those tests).
  list(FIND ARG_PROPERTIES LABELS labels_at)
  if(labels_at GREATER_EQUAL 0)
    math(EXPR labels_at "${labels_at} + 1")
    list(GET ARG_PROPERTIES ${labels_at} labels)
    if("concurrent" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY TALLYGLASS_CONCURRENT_TESTS ${name})
    endif()
  endif()
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Benchmark sources of a layer; the top level links them all into tallyglass_bench.
function(tallyglass_bench_sources)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY TALLYGLASS_BENCH_SOURCES ${abs})
  endforeach()
endfunction()

function(tallyglass_bench_deps)
  set_property(GLOBAL APPEND PROPERTY TALLYGLASS_BENCH_DEPS ${ARGN})
endfunction()
