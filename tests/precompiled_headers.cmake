# Precompiled headers for the test programs: the headers nearly every test
# includes (GoogleTest, the standard library and, for the widget tests, Qt
# Widgets) are compiled once per build tree, in the support libraries, and
# every test program reuses them. A test program's compile options must match
# its support library's; GCC falls back to the plain headers, with a warning
# (-Winvalid-pch), where they do not.
set(KX_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <memory> <optional> <regex> <sstream> <string> <thread>
    <vector>)
# The window's own (ui/CMakeLists.txt) besides.
get_target_property(_kx_ui_pch_headers kx_toolkit PRECOMPILE_HEADERS)
set(KX_QT_TEST_PCH_HEADERS ${KX_TEST_PCH_HEADERS} ${_kx_ui_pch_headers})

# The support library a test program's precompiled headers come from:
# kx_qt_test_main for programs on Qt (their code is compiled with -fPIC, as
# Qt asks), kx_test_support for the rest.
function(_kx_pch_source target out)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    set(source kx_test_support)
    foreach(library IN LISTS libraries)
        if(library MATCHES "^(Qt6::|kx_ui$|kx_program$|kx_desktop$|kx_toolkit$|kx_qt_test_main$|kx_finder_probe$)")
            set(source kx_qt_test_main)
        endif()
    endforeach()
    set(${out} ${source} PARENT_SCOPE)
endfunction()

# Once per test program (kx_add_tests may be called for it more than once).
function(kx_reuse_test_pch target)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT KX_PRECOMPILED_HEADERS OR reused)
        return()
    endif()
    _kx_pch_source(${target} source)
    target_precompile_headers(${target} REUSE_FROM ${source})
endfunction()
