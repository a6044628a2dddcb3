# Run as a script after a test executable is linked (ward_test): lists its GoogleTest suites and writes one CTest
# test per suite (--gtest_filter=<suite>.*) into CTEST_FILE.
#   cmake -D TEST_EXECUTABLE=… -D CTEST_FILE=… -D WORKING_DIRECTORY=… [-D TEST_LABELS=a,b] -D TEST_LAUNCHER=… -P gtest_suites.cmake
# Each test runs through TEST_LAUNCHER (testing/isolate.sh).
# A process per suite rather than per case: each process pays its start and, under the sanitizers, a leak scan at
# exit (about 1.5 s together), and a suite's cases run one after the other anyway in the order they are written.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${listing_errors}")
endif()

string(REPLACE "," ";" TEST_LABELS "${TEST_LABELS}")
set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    # A suite line is "Suite." (a typed suite adds "  # TypeParam = …"); its cases follow, indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
            continue()
        endif()
        string(APPEND content "add_test([==[${suite}]==] [==[${TEST_LAUNCHER}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
        string(APPEND content "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
        if(TEST_LABELS)
            string(APPEND content " LABELS [==[${TEST_LABELS}]==]")
        endif()
        string(APPEND content ")\n")
    endif()
endforeach()
if(content STREQUAL "")
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}.new" "${content}")
file(RENAME "${CTEST_FILE}.new" "${CTEST_FILE}")
