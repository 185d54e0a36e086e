# Shared helpers for every component.

# Warnings for our own code only; third-party headers come in as system includes. scripts/build
# (and so CI) makes them errors; a plain build only reports them, since a compiler's false
# warnings (g++ 12's -Wrestrict at -O3) must not fail a user's build.
option(VELLORO_WARNINGS_AS_ERRORS "Treat compiler warnings in Velloro's own code as errors" OFF)
function(velloro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VELLORO_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# velloro_tests(<name> SOURCES ... LIBS ... [LABELS ...] [ALONE <gtest filter>] [SLOW <gtest filter>]
#               [FIXTURES ...])
# One GoogleTest executable; each test is registered with CTest on its own. Tests matching ALONE
# run with nothing beside them: they type into windows, and on the shared display any window that
# another test opens meanwhile can take the keyboard focus. Tests matching SLOW wait out a real
# time limit of minutes and get 400 s instead of 120 s. FIXTURES names CTest fixtures that every
# test of the executable needs.
function(velloro_tests name)
  cmake_parse_arguments(T "" "ALONE;SLOW" "SOURCES;LIBS;LABELS;FIXTURES" ${ARGN})
  # An empty value would drop out of the property list and shift the pairs after it.
  set(fixtures)
  if(T_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  add_executable(${name} ${T_SOURCES})
  velloro_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  include(GoogleTest)
  set(others "")
  if(T_ALONE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "${T_ALONE}"
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120 ${fixtures} RUN_SERIAL TRUE)
    set(others "${T_ALONE}")
  endif()
  if(T_SLOW)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "${T_SLOW}"
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT 400 ${fixtures})
    if(others)
      set(others "${others}:${T_SLOW}")
    else()
      set(others "${T_SLOW}")
    endif()
  endif()
  if(others)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${others}"
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120 ${fixtures})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120 ${fixtures})
  endif()
endfunction()

# velloro_tests_as_nobody(<name> <GoogleTest target> <gtest filter> [LABELS ...])
# Runs the matching tests of a GoogleTest executable once more, as one CTest test, as uid 65534
# (scripts/as-nobody): CI runs as root, which reads every file and every /proc entry, so what an
# ordinary user cannot see or do is only met this way. Skipped when the suite does not run as root.
function(velloro_tests_as_nobody name target filter)
  cmake_parse_arguments(T "" "" "LABELS" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/as-nobody $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()
