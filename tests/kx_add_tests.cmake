# How a test folder registers its tests with ctest: one call per test program,
# which gives every test the folder's label (KX_TEST_LABEL, set where
# tests/CMakeLists.txt adds the folder) and turns what the tests need of the
# machine into ctest's scheduling properties, so that `ctest -j"$(nproc)"`
# runs everything else side by side.
#
#   kx_add_tests(<gtest program> [FILTER <gtest filter>] [TIMEOUT <seconds>]
#                [NEEDS display|port-9021|quiet-cpu ...] [PROPERTIES <name> <value> ...])
#   kx_add_command_test(<name> COMMAND <command> [args...] [TIMEOUT <seconds>]
#                       [NEEDS ...] [PROPERTIES ...])
#
# NEEDS:
#   display    a private X display or compositor with the finder on it: two CPUs
#   port-9021  sends or listens on UDP port 9021 in the machine's own namespace
#   quiet-cpu  timing that others' load would move (the floods): runs alone
include(GoogleTest)

function(_kx_test_properties out)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "NEEDS;PROPERTIES")
    if(NOT KX_TEST_LABEL)
        message(FATAL_ERROR "tests in ${CMAKE_CURRENT_SOURCE_DIR}: the folder has no label "
                            "(add it with kx_add_test_folder in tests/CMakeLists.txt)")
    endif()
    set(properties LABELS ${KX_TEST_LABEL})
    if(arg_TIMEOUT)
        list(APPEND properties TIMEOUT ${arg_TIMEOUT})
    endif()
    set(locks "")
    foreach(need IN LISTS arg_NEEDS)
        if(need STREQUAL "display")
            list(APPEND properties PROCESSORS 2)
        elseif(need STREQUAL "port-9021")
            list(APPEND locks kx_host_port_9021)
        elseif(need STREQUAL "quiet-cpu")
            list(APPEND properties RUN_SERIAL TRUE)
        else()
            message(FATAL_ERROR "kx_add_tests: unknown NEEDS ${need}")
        endif()
    endforeach()
    if(locks)
        list(JOIN locks "\\;" locks)
        list(APPEND properties RESOURCE_LOCK "${locks}")
    endif()
    list(APPEND properties ${arg_PROPERTIES})
    set(${out} ${properties} PARENT_SCOPE)
endfunction()

function(kx_add_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILTER;TIMEOUT" "NEEDS;PROPERTIES")
    _kx_test_properties(properties TIMEOUT "${arg_TIMEOUT}" NEEDS ${arg_NEEDS}
                        PROPERTIES ${arg_PROPERTIES})
    set(filter "")
    if(arg_FILTER)
        set(filter TEST_FILTER "${arg_FILTER}")
    endif()
    kx_reuse_test_pch(${target})
    gtest_discover_tests(${target} ${filter} PROPERTIES ${properties} DISCOVERY_TIMEOUT 30)
endfunction()

function(kx_add_command_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "COMMAND;NEEDS;PROPERTIES")
    _kx_test_properties(properties TIMEOUT "${arg_TIMEOUT}" NEEDS ${arg_NEEDS}
                        PROPERTIES ${arg_PROPERTIES})
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
    set_tests_properties(${name} PROPERTIES ${properties})
endfunction()

# Adds a test folder whose tests all carry `label`.
function(kx_add_test_folder folder label)
    set(KX_TEST_LABEL ${label})
    add_subdirectory(${folder})
endfunction()
