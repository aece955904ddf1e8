# One ctest test per googletest suite of a test program: `<program>:<suite>` runs the suite's cases
# in one process (--gtest_filter=<suite>.*), so ctest starts a process per suite, not per case; a
# failing case is named in the suite's output ("[  FAILED  ] Suite.Case"), which
# ctest --output-on-failure shows. Typed suites are named after their type, e.g.
# `runtime_core_tests:CastKernelsTest<float>`.
#
# zyvo_add_test_suites(<target> LABEL <label> SERIAL <TRUE|FALSE>), at configure time: the suites
# are listed when ctest runs, from the program as built (like gtest_discover_tests' PRE_TEST mode),
# and listed again whenever the program or this file is newer than the list.
set(ZYVO_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(zyvo_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;SERIAL" "")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(include_file "${base}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(zyvo_program [==[$<TARGET_FILE:${target}>]==])
set(zyvo_suite_tests [==[${base}_suites.cmake]==])
if(EXISTS \"\${zyvo_program}\")
  if(NOT EXISTS \"\${zyvo_suite_tests}\" OR
     NOT \"\${zyvo_suite_tests}\" IS_NEWER_THAN \"\${zyvo_program}\" OR
     NOT \"\${zyvo_suite_tests}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${zyvo_suite_tests}\" IS_NEWER_THAN [==[${ZYVO_GTEST_SUITES_SCRIPT}]==])
    include([==[${ZYVO_GTEST_SUITES_SCRIPT}]==])
    zyvo_write_suite_tests(\"\${zyvo_program}\" \"\${zyvo_suite_tests}\" [==[${target}]==]
                           [==[${CMAKE_CURRENT_BINARY_DIR}]==] [==[${arg_LABEL}]==] ${arg_SERIAL})
  endif()
  include(\"\${zyvo_suite_tests}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# At ctest time: lists the suites of `program` and writes one add_test per suite to `tests_file`.
function(zyvo_write_suite_tests program tests_file name working_dir label serial)
  execute_process(COMMAND "${program}" --gtest_list_tests
                  WORKING_DIRECTORY "${working_dir}" TIMEOUT 60
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${program} (${result}):\n${listing}")
  endif()
  # A suite line starts in column one and ends with '.', or with '.  # TypeParam = <type>' for a
  # typed suite; case lines are indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ #][^ ]*)\\.( +# TypeParam = (.*))?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_3}")
    set(test_name "${name}:${suite}")
    if(type)
      string(REGEX REPLACE "/[0-9]+$" "" pretty "${suite}")
      set(test_name "${name}:${pretty}<${type}>")
    endif()
    string(APPEND script
      "add_test([==[${test_name}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]"
      " LABELS [==[${label}]==] TIMEOUT 300 RUN_SERIAL ${serial})\n")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      string(APPEND script "set_tests_properties([==[${test_name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
  file(WRITE "${tests_file}" "${script}")
endfunction()
