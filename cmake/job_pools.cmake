# Compile and link jobs capped by the machine's memory, not only by its cores: one unity batch of the sanitized tree
# peaks at 2.7 GB, so `-j $(nproc)` on a machine with many cores and modest memory lost compilers to the OOM killer.
# Ninja runs at most as many jobs of a pool at once as the pool is deep, whatever -j says; the depths are worked out
# at each configure (every script configures before it builds) from MemAvailable and the peak of this configuration's
# heaviest unit, measured in docs/decisions/2026-12-18-build-memory.md and, since each target is one batch,
# docs/decisions/2026-12-19-one-unity-batch-per-target.md.
#   WARD_COMPILE_JOB_MIB, WARD_LINK_JOB_MIB  the memory one job is given (empty: the measured figure)
#   WARD_COMPILE_JOBS, WARD_LINK_JOBS        fixed depths instead (empty: from memory)
set(WARD_COMPILE_JOB_MIB "" CACHE STRING "Memory one compile job is given, in MiB (empty: this configuration's measured peak)")
set(WARD_LINK_JOB_MIB "" CACHE STRING "Memory one link job is given, in MiB (empty: this configuration's measured peak)")
set(WARD_COMPILE_JOBS "" CACHE STRING "Compile jobs at once (empty: as many as the available memory holds)")
set(WARD_LINK_JOBS "" CACHE STRING "Link jobs at once (empty: as many as the available memory holds)")

# The peak RSS of the heaviest unit outside WARD_HEAVY_UNITS and of the heaviest in it, each with a tenth added, and
# the heaviest link's (the decision records have the figures and how they were taken). The few units of
# WARD_HEAVY_UNITS (whole libraries, and the test executables that each hold a library's real tests, 2.0–3.2 GB
# sanitized) compile in a pool
# of their own, so the memory held for them does not make every other compile as costly; in a pool of their own they
# also start as soon as they can instead of queueing behind the smaller units Ninja meets first.
set(WARD_HEAVY_UNITS hostwarden_services ward_instance ward_instance_real_tests hostwarden_app hostwarden_lib_commands_real_tests
    hostwarden_lib_services_real_tests)
if(WARD_SANITIZE)
    set(ward_compile_job_mib 2100)
    set(ward_heavy_compile_job_mib 3550)
    set(ward_link_job_mib 700)
elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    # The program links in 160 MB; a Release tree that builds the tests links them statically, unmeasured, so
    # its links are given what the sanitized tree's heaviest takes.
    set(ward_compile_job_mib 1800)
    set(ward_heavy_compile_job_mib 2400)
    set(ward_link_job_mib 700)
else()
    # Not measured since the batches grew: the sanitized figures scaled by a plain Debug unit's share of its
    # sanitized peak (0.76).
    set(ward_compile_job_mib 1600)
    set(ward_heavy_compile_job_mib 2700)
    set(ward_link_job_mib 400)
endif()
if(WARD_COMPILE_JOB_MIB)
    set(ward_compile_job_mib ${WARD_COMPILE_JOB_MIB})
    set(ward_heavy_compile_job_mib ${WARD_COMPILE_JOB_MIB})
endif()
if(WARD_LINK_JOB_MIB)
    set(ward_link_job_mib ${WARD_LINK_JOB_MIB})
endif()

set(ward_available_mib 0)
if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo ward_meminfo REGEX "^MemAvailable:")
    if(ward_meminfo MATCHES "MemAvailable: *([0-9]+) kB")
        math(EXPR ward_available_mib "${CMAKE_MATCH_1} / 1024")
    endif()
endif()
cmake_host_system_information(RESULT ward_cores QUERY NUMBER_OF_LOGICAL_CORES)

math(EXPR ward_two_links_mib "${ward_compile_job_mib} + 2 * ${ward_link_job_mib}")
if(WARD_LINK_JOBS)
    set(ward_link_jobs ${WARD_LINK_JOBS})
elseif(ward_available_mib GREATER_EQUAL ward_two_links_mib)
    # Links are few and come after the compiles they wait for; lld spreads each over every core, so two at once
    # keep a small machine busy and a large one gains little from more.
    set(ward_link_jobs 2)
else()
    set(ward_link_jobs 1)
endif()

# Three heavy units at once at most: there are six of two to three minutes each, and the memory is better spent on
# the many others (two at once left the last heavy unit starting after 300 s of an eight-core build of 360).
if(WARD_COMPILE_JOBS)
    # The fixed depth counts every compile, heavy or not (but each pool holds one at least: 1 still runs two).
    if(WARD_COMPILE_JOBS LESS_EQUAL 2)
        set(ward_heavy_jobs 1)
    elseif(WARD_COMPILE_JOBS LESS_EQUAL 5)
        set(ward_heavy_jobs 2)
    else()
        set(ward_heavy_jobs 3)
    endif()
    math(EXPR ward_compile_jobs "${WARD_COMPILE_JOBS} - ${ward_heavy_jobs}")
elseif(ward_available_mib GREATER 0)
    # What the links may hold at once is kept back from the compiles, one other compile's share from the heavy units,
    # and what the heavy units hold from the others.
    math(EXPR ward_heavy_jobs "(${ward_available_mib} - ${ward_link_jobs} * ${ward_link_job_mib} - ${ward_compile_job_mib}) / ${ward_heavy_compile_job_mib}")
    if(ward_heavy_jobs GREATER 3)
        set(ward_heavy_jobs 3)
    elseif(ward_heavy_jobs LESS 1)
        set(ward_heavy_jobs 1)
    endif()
    math(EXPR ward_compile_jobs "(${ward_available_mib} - ${ward_link_jobs} * ${ward_link_job_mib} - ${ward_heavy_jobs} * ${ward_heavy_compile_job_mib}) / ${ward_compile_job_mib}")
else()
    set(ward_heavy_jobs 3)
    set(ward_compile_jobs ${ward_cores})
endif()
if(ward_compile_jobs LESS 1)
    set(ward_compile_jobs 1)
endif()
if(ward_compile_jobs GREATER ward_cores)
    set(ward_compile_jobs ${ward_cores})
endif()

set_property(GLOBAL PROPERTY JOB_POOLS ward_compile=${ward_compile_jobs} ward_compile_heavy=${ward_heavy_jobs}
    ward_link=${ward_link_jobs})
set(CMAKE_JOB_POOL_COMPILE ward_compile)
set(CMAKE_JOB_POOL_LINK ward_link)
message(STATUS "Jobs at once: ${ward_compile_jobs} compiles of ${ward_compile_job_mib} MiB and ${ward_heavy_jobs} of the "
    "heavy units of ${ward_heavy_compile_job_mib} MiB, ${ward_link_jobs} links of ${ward_link_job_mib} MiB "
    "(${ward_available_mib} MiB available, ${ward_cores} cores)")

# ward_heavy_unit_pools(): puts the units of WARD_HEAVY_UNITS in their pool; called once every target is defined.
function(ward_heavy_unit_pools)
    foreach(unit IN LISTS WARD_HEAVY_UNITS)
        if(TARGET ${unit})
            set_property(TARGET ${unit} PROPERTY JOB_POOL_COMPILE ward_compile_heavy)
        endif()
    endforeach()
endfunction()
