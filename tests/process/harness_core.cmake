# The part of the process tests' harness that needs no GoogleTest, which
# bench/crowd links too, in builds without the tests: descriptors, waits
# with a limit, loop devices, terminals, a lock kept by a sharer, a failing
# call, scratch files, the record locks it takes, and the judging of a
# crowd's reports.
include_guard(GLOBAL)
set(harness_core_sources
    byte_locks.cpp crowds.cpp descriptors.cpp failing_call.cpp loop_devices.cpp patience.cpp scratch.cpp sharer.cpp terminals.cpp)
list(TRANSFORM harness_core_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
add_library(harness_core STATIC ${harness_core_sources})
target_include_directories(harness_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(harness_core PRIVATE readint_warnings)
