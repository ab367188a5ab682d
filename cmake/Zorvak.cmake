# Build helpers shared by every folder of the suite.

set(ZORVAK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
set(ZORVAK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# A fuzz build (clang): every target of the suite carries libFuzzer's coverage instrumentation, so
# that the fuzz targets see the code they test; only the fuzz targets link libFuzzer itself.
# `cmake --build DIR --target zorvak_fuzz_targets` builds them, `ctest -L fuzz` runs each a while.
option(ZORVAK_FUZZ "Build the fuzz targets with clang's libFuzzer (instruments every target)" OFF)
set(ZORVAK_FUZZ_SECONDS 25 CACHE STRING "How long CTest runs each libFuzzer target in a fuzz build")
if(ZORVAK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZORVAK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  list(APPEND ZORVAK_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
  set(ZORVAK_SANITIZE ON)
  if(NOT TARGET zorvak_fuzz_targets)
    add_custom_target(zorvak_fuzz_targets)
  endif()
endif()

# Sanitizers go on every target of the suite except those loaded by programs that are not
# built with them (the reader driver inside pcscd); such targets call zorvak_no_sanitizers().
function(zorvak_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZORVAK_WARNINGS})
  get_property(_armed DIRECTORY PROPERTY ZORVAK_TEST_ENVIRONMENT_ARMED)
  if(NOT _armed)
    set_property(DIRECTORY PROPERTY ZORVAK_TEST_ENVIRONMENT_ARMED TRUE)
    cmake_language(DEFER CALL zorvak_plain_tests_environment)
    # CTest runs the test programs to discover their cases before any test property applies:
    # the folder's test file first gives CTest itself the defaults.
    zorvak_ctest_defaults_file(_defaults)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_defaults}")
  endif()
  get_target_property(_nosan ${target} ZORVAK_NO_SANITIZERS)
  if(ZORVAK_SANITIZE AND NOT _nosan)
    target_compile_options(${target} PRIVATE ${ZORVAK_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${ZORVAK_SANITIZER_FLAGS})
  endif()
endfunction()

function(zorvak_no_sanitizers target)
  set_target_properties(${target} PROPERTIES ZORVAK_NO_SANITIZERS TRUE)
  get_target_property(_opts ${target} COMPILE_OPTIONS)
  if(_opts)
    list(REMOVE_ITEM _opts ${ZORVAK_SANITIZER_FLAGS})
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${_opts}")
  endif()
  get_target_property(_lopts ${target} LINK_OPTIONS)
  if(_lopts)
    list(REMOVE_ITEM _lopts ${ZORVAK_SANITIZER_FLAGS})
    set_target_properties(${target} PROPERTIES LINK_OPTIONS "${_lopts}")
  endif()
endfunction()

# zorvak_library(NAME [STATIC|SHARED|MODULE] SOURCES ... [PUBLIC_INCLUDE dir] [LIBS ...] [PRIVATE_LIBS ...])
function(zorvak_library name)
  cmake_parse_arguments(A "STATIC;SHARED;MODULE;NO_SANITIZERS" "PUBLIC_INCLUDE" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  # The platform's own libraries (win_*) are shared, as the Windows modules they stand in for
  # are: one copy per process of the thread's last error, the handle tables, the registry
  # connections and the module table, whichever library or provider calls them.
  set(_kind STATIC)
  if(name MATCHES "^win_" AND NOT name MATCHES "_testing$")
    set(_kind SHARED)
  endif()
  if(A_STATIC)
    set(_kind STATIC)
  elseif(A_SHARED)
    set(_kind SHARED)
  elseif(A_MODULE)
    set(_kind MODULE)
  endif()
  add_library(${name} ${_kind} ${A_SOURCES})
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_NO_SANITIZERS)
    set_target_properties(${name} PROPERTIES ZORVAK_NO_SANITIZERS TRUE)
  endif()
  zorvak_target_defaults(${name})
endfunction()

# zorvak_program(NAME SOURCES ... [LIBS ...])
function(zorvak_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  zorvak_target_defaults(${name})
endfunction()

# zorvak_gtest(NAME SOURCES ... [LIBS ...] [TIMEOUT s] [LABELS ...] [OWN_MAIN])
# OWN_MAIN: the sources bring their own main() (e.g. to act as a helper process when started
# with special arguments); otherwise gtest's main is linked.
# Every test case becomes its own CTest test (discovered when the tests run), so one
# case's crash or private machine never touches another. A tree without test switches
# (ZORVAK_TEST_SEAMS=OFF: the demo's, an installed one) builds the tests but runs none.
function(zorvak_gtest name)
  cmake_parse_arguments(A "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} zorvak_testing GTest::gtest GTest::gmock Threads::Threads)
  if(NOT A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  zorvak_target_defaults(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT ZORVAK_TEST_SEAMS)
    return() # only a test build (ZORVAK_TEST_SEAMS) sets up what the tests need
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  # The discovered cases exist only when CTest reads the folder's test file: a file read after
  # the discovery's own gives them the test environment.
  set(_env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  zorvak_test_environment(_mods)
  file(WRITE "${_env_file}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION \"${_mods}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_env_file}")
endfunction()

# zorvak_fuzz_target(NAME SOURCES ... [LIBS ...] [ITERATIONS n])
# A fuzz entry (LLVMFuzzerTestOneInput) over the parser it links. Its seeds are in fuzz/NAME/seeds
# and the inputs of past findings in fuzz/NAME/findings of the calling folder.
# - In a fuzz build (ZORVAK_FUZZ) it is a libFuzzer program; its CTest test (label fuzz) runs it
#   for ZORVAK_FUZZ_SECONDS from the seeds and findings, writes its output to
#   fuzz_logs/NAME.log of the build folder, prints its coverage and fails on any finding.
# - Otherwise the entry is linked with the replay program: its CTest test runs every seed (each
#   must be accepted), every finding and ITERATIONS (default 20000) random changes of them.
function(zorvak_fuzz_target name)
  cmake_parse_arguments(A "" "ITERATIONS" "SOURCES;LIBS" ${ARGN})
  set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}/seeds)
  set(_findings ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}/findings)
  set(_testing ${CMAKE_SOURCE_DIR}/platform/base/testing)
  if(NOT A_ITERATIONS)
    set(A_ITERATIONS 20000)
  endif()
  if(ZORVAK_FUZZ)
    add_executable(${name} ${A_SOURCES} ${_testing}/src/fuzz_accepted.cpp)
  else()
    add_executable(${name} ${A_SOURCES} ${_testing}/src/fuzz_replay_main.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${_testing}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  zorvak_target_defaults(${name})
  if(ZORVAK_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(zorvak_fuzz_targets ${name})
    set(_work ${CMAKE_BINARY_DIR}/fuzz_work/${name})
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DNAME=${name} -DSECONDS=${ZORVAK_FUZZ_SECONDS}
              -DWORK=${_work} -DLOG=${CMAKE_BINARY_DIR}/fuzz_logs/${name}.log -DSEEDS=${_seeds} -DFINDINGS=${_findings}
              -P ${CMAKE_SOURCE_DIR}/cmake/fuzz_run.cmake)
    math(EXPR _timeout "${ZORVAK_FUZZ_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout} LABELS fuzz)
  elseif(ZORVAK_TEST_SEAMS) # as zorvak_gtest: a tree without test switches runs no test
    add_test(NAME ${name} COMMAND ${name} ${A_ITERATIONS} ${_seeds} ${_findings})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz_replay)
  endif()
endfunction()

# What every test of the suite runs with, whatever the caller's environment: Qt's offscreen
# platform and, in a sanitized build, the sanitizer options (placed before the caller's own,
# so that options set by the caller still win).
# intercept_tls_get_addr=0: the runtime guesses the bounds of the thread-local block of a library
# loaded at run time from a header it assumes in front of the block; for some heap addresses
# that guess is garbage and the leak check at the process's end crashes ("Tracer caught signal
# 11"). The blocks are heap blocks that the leak check reaches through the C library's own
# tables anyway.
function(zorvak_test_environment out)
  set(_mods "QT_QPA_PLATFORM=set:offscreen")
  if(ZORVAK_SANITIZE)
    list(APPEND _mods "ASAN_OPTIONS=string_prepend:detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0:"
                      "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:halt_on_error=1:")
  endif()
  set(${out} "${_mods}" PARENT_SCOPE)
endfunction()

# Writes (once) the CTest script that sets the test environment's variables the caller left
# unset, as ./suite does.
function(zorvak_ctest_defaults_file out)
  set(_file "${CMAKE_BINARY_DIR}/zorvak_ctest_defaults.cmake")
  set(_text "# Written by cmake/Zorvak.cmake: defaults of the test environment for CTest itself.\n")
  set(_vars "QT_QPA_PLATFORM=offscreen")
  if(ZORVAK_SANITIZE)
    list(APPEND _vars "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  foreach(_pair IN LISTS _vars)
    string(REGEX MATCH "^[^=]+" _name "${_pair}")
    string(LENGTH "${_name}=" _skip)
    string(SUBSTRING "${_pair}" ${_skip} -1 _value)
    string(APPEND _text "if(\"\$ENV{${_name}}\" STREQUAL \"\")\n  set(ENV{${_name}} \"${_value}\")\nendif()\n")
  endforeach()
  file(CONFIGURE OUTPUT "${_file}" CONTENT "${_text}" @ONLY)
  set(${out} "${_file}" PARENT_SCOPE)
endfunction()

# Gives the tests that the current folder added with add_test the test environment; armed once
# per folder by the first target made there, it runs when the folder has been read.
function(zorvak_plain_tests_environment)
  zorvak_test_environment(_mods)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  if(_tests)
    set_tests_properties(${_tests} PROPERTIES ENVIRONMENT_MODIFICATION "${_mods}")
  endif()
endfunction()

# Adds the listed sub-folders that exist, honouring ZORVAK_SUBDIRS.
function(zorvak_add_subdirs prefix)
  foreach(d IN LISTS ARGN)
    if(prefix)
      set(_path "${prefix}/${d}")
    else()
      set(_path "${d}")
    endif()
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${_path}/CMakeLists.txt)
      continue()
    endif()
    set(_wanted FALSE)
    if(NOT ZORVAK_SUBDIRS)
      set(_wanted TRUE)
    else()
      foreach(s IN LISTS ZORVAK_SUBDIRS)
        string(LENGTH "${s}" _len)
        string(LENGTH "${_path}" _plen)
        if(_path STREQUAL s)
          set(_wanted TRUE)
        elseif(_plen LESS _len)
          string(SUBSTRING "${s}" 0 ${_plen} _head)
          if(_head STREQUAL _path)
            set(_wanted TRUE) # a parent of a wanted folder
          endif()
        else()
          string(SUBSTRING "${_path}" 0 ${_len} _head)
          if(_head STREQUAL s)
            set(_wanted TRUE) # inside a wanted folder
          endif()
        endif()
      endforeach()
    endif()
    if(_wanted)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${_path} ${CMAKE_BINARY_DIR}/${_path})
    endif()
  endforeach()
endfunction()
