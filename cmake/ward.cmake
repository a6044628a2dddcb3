# Shared build settings: warnings, sanitizers, and helpers for libraries and their tests.

add_library(ward_build_flags INTERFACE)
target_compile_options(ward_build_flags INTERFACE -Wall -Wextra -Wpedantic)
if(WARD_WERROR)
    target_compile_options(ward_build_flags INTERFACE -Werror)
endif()
if(WARD_SANITIZE)
    target_compile_options(ward_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # NB: UBSan's null and alignment checks guard every member access and reference binding: at -O0 they made a
    # unity batch compile a third longer (63 s against 48 s without them). A null access
    # still stops the test as AddressSanitizer's SEGV report, and x86 reads misaligned data as it is; every other
    # UBSan check stays (docs/decisions/2026-12-18-build-memory.md).
    target_compile_options(ward_build_flags INTERFACE -fno-sanitize=null,alignment)
    target_link_options(ward_build_flags INTERFACE -fsanitize=address,undefined)
    # The sanitizers' metadata gives a test executable millions of relative relocations, which a position-independent
    # executable applies at every start: a second or more of each test case's process. Fixed addresses have none.
    target_link_options(ward_build_flags INTERFACE -no-pie)
    # Line tables are all a sanitizer's report needs; full debug information costs a sixth more compile time
    # and twice the object size, and nobody steps through this tree in a debugger.
    target_compile_options(ward_build_flags INTERFACE -g1)
endif()
# Asio: coroutines, no deprecated names, and no implicit Boost linking.
target_compile_definitions(ward_build_flags INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALL_NO_LIB)
# lld links a test executable with its debug information in about 40% of ld.bfd's time (Debian's lld).
find_program(WARD_LLD ld.lld)
if(WARD_LLD)
    target_link_options(ward_build_flags INTERFACE -fuse-ld=lld)
endif()

set(WARD_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake")
# Every CTest test starts through this launcher: a network, PID and mount namespace of its own (testing/isolate.sh).
set(WARD_TEST_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/../testing/isolate.sh")
cmake_path(NORMAL_PATH WARD_TEST_LAUNCHER)

# Header-only test support shared by every library's tests.
add_library(ward_testing INTERFACE)
target_include_directories(ward_testing INTERFACE "${CMAKE_CURRENT_LIST_DIR}/../testing/include")

# Debug trees (the developers' and the sanitized one CI tests in) link the libraries as shared objects, found through
# the build tree's RUNPATH: every test executable then holds its own tests only, instead of a copy of the whole
# program with its debug information (docs/decisions/2026-12-17-debug-build-size.md). Release trees stay static: the
# shipped program and the benchmarks are one executable.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(ward_shared_libs_default ON)
else()
    set(ward_shared_libs_default OFF)
endif()
option(WARD_SHARED_LIBS "Link the ward libraries as shared libraries (default in Debug)" ${ward_shared_libs_default})

# Precompiled headers (cmake/pch/, WARD_PCH): the heavy third-party and standard headers most sources include.
# A precompiled header serves only compilations with the same flags, so two holders build one each, once:
# ward_pch (libraries) and ward_test_pch (test executables, adds GoogleTest); ward_library and ward_test reuse
# theirs. Off by default: on these machines loading the 200 MB precompiled header costs more (page faults) than
# parsing the headers does (docs/architecture.md, "Build").
# NB: GCC silently parses the headers again when a target's flags do not fit the precompiled header;
# -Winvalid-pch says so, and stays a warning so that a new definition slows a build instead of breaking it.
# NB: ccache serves compilations that use a precompiled header only with sloppiness pch_defines,time_macros,
# which the launcher sets (top CMakeLists.txt).
option(WARD_PCH "Precompiled headers for the libraries and the tests" OFF)
option(WARD_UNITY_TESTS "Build each test executable as a unity build" ON)
option(WARD_UNITY_LIBS "Build the application library as a unity build" ON)
# One batch per target by default: a batch's fixed cost (parsing Asio, GoogleTest, fmt and JSON, instantiating and
# emitting their templates and coroutine frames) is most of it, and each further source adds a second or two; in
# batches of eight the sanitized tree compiled the same templates many times over
# (docs/decisions/2026-12-19-one-unity-batch-per-target.md). A developer who rebuilds one library over and over may
# set smaller batches in the build tree's cache.
set(WARD_UNITY_LIB_BATCH 0 CACHE STRING "Sources per unity batch of a library (0: one batch)")
set(WARD_UNITY_TEST_BATCH 0 CACHE STRING "Sources per unity batch of a test executable (0: one batch)")

# ward_unity_build(<target> <batch size>): the target's sources compile in unity batches. Names in anonymous
# namespaces must then be unique in the target; a source that includes C headers defining macros sets
# SKIP_UNITY_BUILD_INCLUSION. NB: GCC reads a coroutine frame or fixture holding an anonymous-namespace type as used
# from an included file (-Wsubobject-linkage); the batch is its one translation unit.
function(ward_unity_build target batch)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
set(WARD_PCH_HEADER "${CMAKE_CURRENT_LIST_DIR}/pch/ward_pch.h")
set(WARD_TEST_PCH_HEADER "${CMAKE_CURRENT_LIST_DIR}/pch/ward_test_pch.h")

if(WARD_PCH)
    target_compile_options(ward_build_flags INTERFACE -Winvalid-pch -Wno-error=invalid-pch)
    # The holders link what ward_rt links publicly, because those libraries' definitions (FMT_SHARED,
    # SPDLOG_…) reach every target and must be the same in the precompiled header.
    find_package(Boost 1.81 REQUIRED)
    find_package(spdlog REQUIRED)
    find_package(fmt REQUIRED)
    find_package(nlohmann_json REQUIRED)
    find_package(Threads REQUIRED)
    set(ward_pch_deps ward_build_flags Boost::headers spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    add_library(ward_pch OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp")
    target_link_libraries(ward_pch PRIVATE ${ward_pch_deps})
    target_precompile_headers(ward_pch PRIVATE "${WARD_PCH_HEADER}")
    # Shared libraries compile position-independent code, and a precompiled header serves only the same flags.
    set_target_properties(ward_pch PROPERTIES POSITION_INDEPENDENT_CODE ${WARD_SHARED_LIBS})
    add_library(ward_test_pch OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp")
    target_link_libraries(ward_test_pch PRIVATE ${ward_pch_deps} GTest::gmock GTest::gtest)
    target_precompile_headers(ward_test_pch PRIVATE "${WARD_TEST_PCH_HEADER}")
endif()

# ward_library(<name> [UNITY] SOURCES ... [DEPS ...] [PCH ...]): a library (shared with WARD_SHARED_LIBS, static
# otherwise), in unity batches with UNITY; PCH names headers of its own to precompile beside the shared ones (the
# library then builds its own precompiled header instead of reusing).
function(ward_library name)
    cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS;PCH" ${ARGN})
    if(WARD_SHARED_LIBS)
        add_library(${name} SHARED ${ARG_SOURCES})
    else()
        add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include" PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ward_build_flags ${ARG_DEPS})
    if(WARD_PCH AND ARG_PCH)
        target_precompile_headers(${name} PRIVATE "${WARD_PCH_HEADER}" ${ARG_PCH})
    elseif(WARD_PCH)
        target_precompile_headers(${name} REUSE_FROM ward_pch)
    endif()
    if(ARG_UNITY AND WARD_UNITY_LIBS)
        ward_unity_build(${name} ${WARD_UNITY_LIB_BATCH})
    endif()
endfunction()

# ward_fixture_definition(<target> <out-var>): the compile definition that names a fixture program's path:
# WARD_ and the target's name without a leading "ward-", in capitals with "-" as "_" (fake-palserver gives
# WARD_FAKE_PALSERVER, ward-proc-helper gives WARD_PROC_HELPER).
function(ward_fixture_definition fixture out)
    string(REGEX REPLACE "^ward-" "" stem "${fixture}")
    string(TOUPPER "${stem}" stem)
    string(REPLACE "-" "_" stem "${stem}")
    set(${out} "WARD_${stem}" PARENT_SCOPE)
endfunction()

# ward_use_fixture(<target> <fixture> [DEFINITION <name>]): <target> runs the program <fixture> and finds it through
# a compile definition holding its path (ward_fixture_definition's name unless DEFINITION gives one). Only the link
# of <target> waits for the fixture: add_dependencies would hold back its compiles until the fixture and every
# library under it are linked, and a test executable's unity batch is among the longest compiles of the tree.
# A fixture target may be defined later in the project.
function(ward_use_fixture target fixture)
    cmake_parse_arguments(ARG "" "DEFINITION" "" ${ARGN})
    if(ARG_DEFINITION)
        set(definition ${ARG_DEFINITION})
    else()
        ward_fixture_definition(${fixture} definition)
    endif()
    target_compile_definitions(${target} PRIVATE ${definition}="$<TARGET_FILE:${fixture}>")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${fixture}>")
endfunction()

# ward_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [FIXTURES ...]): one GoogleTest executable registered with
# CTest. Each fixture is a program target the tests run (ward_use_fixture).
function(ward_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${name} PRIVATE ward_build_flags ward_testing ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    foreach(fixture ${ARG_FIXTURES})
        ward_use_fixture(${name} ${fixture})
    endforeach()
    if(WARD_PCH)
        target_precompile_headers(${name} REUSE_FROM ward_test_pch)
    endif()
    if(WARD_UNITY_TESTS)
        ward_unity_build(${name} ${WARD_UNITY_TEST_BATCH})
    endif()
    # One CTest test per GoogleTest suite (cmake/gtest_suites.cmake), listed once the executable is linked.
    set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    # A list would split the command's argument: the labels travel comma-separated.
    list(JOIN ARG_LABELS "," labels)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>" -D "CTEST_FILE=${suites_file}"
                -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" -D "TEST_LABELS=${labels}"
                -D "TEST_LAUNCHER=${WARD_TEST_LAUNCHER}" -P "${WARD_GTEST_SUITES_SCRIPT}"
        BYPRODUCTS "${suites_file}"
        VERBATIM)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    file(WRITE "${include_file}"
        "if(EXISTS [==[${suites_file}]==])\n"
        "    include([==[${suites_file}]==])\n"
        "else()\n"
        "    add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# ward_tests_from_folders(<prefix> DEPS ... [FIXTURES ...] [REAL ...]): the *_test.cpp files of the folders under tests/
# (and of tests/ itself), in at most three test executables: <prefix>_tests, the plain tests; <prefix>_real_tests,
# the plain tests of the REAL folders, which drive a real process, socket, file watch, timer or thread and carry
# the CTest label "real" that scripts/flake-hunt.sh repeats under load; <prefix>_integration_tests, every
# *_integration_test.cpp, labelled "integration" and "real". FIXTURES names the program targets the tests run (see
# ward_test). FOLDERS: only these folders (and no top-level files), for a library whose folders link different
# targets.
# NB: one executable per kind, not per folder: a test executable's fixed cost (GoogleTest, Asio and the library's
# own templates, compiled and emitted again in each) was most of the small ones, and the folders of a library
# share it (docs/decisions/2026-12-19-one-test-executable-per-kind.md).
function(ward_tests_from_folders prefix)
    cmake_parse_arguments(ARG "" "" "DEPS;FIXTURES;FOLDERS;REAL" ${ARGN})
    set(plain "")
    set(real "")
    set(integration "")
    if(NOT ARG_FOLDERS)
        file(GLOB plain CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
        list(FILTER plain EXCLUDE REGEX "_integration_test\\.cpp$")
        file(GLOB integration CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_integration_test.cpp")
    endif()
    file(GLOB entries LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/tests/*")
    foreach(entry ${entries})
        if(NOT IS_DIRECTORY "${entry}")
            continue()
        endif()
        get_filename_component(folder "${entry}" NAME)
        if(ARG_FOLDERS AND NOT folder IN_LIST ARG_FOLDERS)
            continue()
        endif()
        file(GLOB_RECURSE units CONFIGURE_DEPENDS "${entry}/*_test.cpp")
        foreach(unit ${units})
            if(unit MATCHES "_integration_test\\.cpp$")
                list(APPEND integration "${unit}")
            elseif(folder IN_LIST ARG_REAL)
                list(APPEND real "${unit}")
            else()
                list(APPEND plain "${unit}")
            endif()
        endforeach()
    endforeach()
    if(plain)
        ward_test(${prefix}_tests SOURCES ${plain} DEPS ${ARG_DEPS} FIXTURES ${ARG_FIXTURES})
    endif()
    if(real)
        ward_test(${prefix}_real_tests SOURCES ${real} DEPS ${ARG_DEPS} LABELS real FIXTURES ${ARG_FIXTURES})
    endif()
    if(integration)
        ward_test(${prefix}_integration_tests SOURCES ${integration} DEPS ${ARG_DEPS} LABELS integration real
            FIXTURES ${ARG_FIXTURES})
    endif()
endfunction()

# ward_glob_library(<name> [UNITY] DEPS ... [EXCLUDE regex]): a library of every .cpp under src/.
function(ward_glob_library name)
    cmake_parse_arguments(ARG "UNITY" "EXCLUDE" "DEPS;PCH" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    if(NOT sources)
        # A library without sources yet stays usable as a header-only target.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
        target_link_libraries(${name} INTERFACE ward_build_flags ${ARG_DEPS})
        return()
    endif()
    set(unity)
    if(ARG_UNITY)
        set(unity UNITY)
    endif()
    ward_library(${name} ${unity} SOURCES ${sources} DEPS ${ARG_DEPS} PCH ${ARG_PCH})
endfunction()
