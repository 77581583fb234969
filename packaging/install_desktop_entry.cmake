# Run by `cmake --install` (and so by the Debian package's staging): writes
# the desktop entry with the Exec line for the prefix being installed to.
# Under /usr the program is on every PATH and the entry names it alone; under
# any other prefix it names the installed program by its full path, since a
# desktop whose PATH lacks the prefix's bin would neither start it nor match
# its window to the entry (no badge, the program's name in the top bar).
#   KX_DESKTOP_TEMPLATE  the entry as kept in packaging/
#   KX_DESKTOP_OUTPUT    where the entry for this prefix is written first
#   KX_DESKTOP_BINDIR    the program's folder, relative to the prefix or absolute
#   KX_DESKTOP_PROGRAM   the program's file name
#   CMAKE_INSTALL_PREFIX the prefix of this install (set by cmake --install)
if(IS_ABSOLUTE "${KX_DESKTOP_BINDIR}")
    set(_kx_program "${KX_DESKTOP_BINDIR}/${KX_DESKTOP_PROGRAM}")
else()
    set(_kx_program "${CMAKE_INSTALL_PREFIX}/${KX_DESKTOP_BINDIR}/${KX_DESKTOP_PROGRAM}")
endif()
string(REGEX REPLACE "/+" "/" _kx_program "${_kx_program}")

if(_kx_program STREQUAL "/usr/bin/${KX_DESKTOP_PROGRAM}")
    set(_kx_exec "${KX_DESKTOP_PROGRAM}")
else()
    if(_kx_program MATCHES "[\n\r]")
        message(FATAL_ERROR "The program's path '${_kx_program}' holds a line break, which no "
                            "desktop entry can name: install to another prefix")
    endif()
    # The desktop entry's quoting: a literal % is %%; an argument with a
    # reserved character is quoted, with \ " ` $ escaped inside; then the
    # value's own escaping doubles every backslash.
    set(_kx_exec "${_kx_program}")
    string(REPLACE "%" "%%" _kx_exec "${_kx_exec}")
    if(_kx_exec MATCHES "[ \t\"'\\\\><~|&;$*?#`=()]")
        string(REPLACE "\\" "\\\\" _kx_exec "${_kx_exec}")
        string(REPLACE "\"" "\\\"" _kx_exec "${_kx_exec}")
        string(REPLACE "`" "\\`" _kx_exec "${_kx_exec}")
        string(REPLACE "$" "\\$" _kx_exec "${_kx_exec}")
        set(_kx_exec "\"${_kx_exec}\"")
    endif()
    string(REPLACE "\\" "\\\\" _kx_exec "${_kx_exec}")
endif()

file(READ "${KX_DESKTOP_TEMPLATE}" _kx_entry)
set(_kx_line "\nExec=${KX_DESKTOP_PROGRAM}\n")
string(FIND "${_kx_entry}" "${_kx_line}" _kx_at)
if(_kx_at EQUAL -1)
    message(FATAL_ERROR "${KX_DESKTOP_TEMPLATE} has no line Exec=${KX_DESKTOP_PROGRAM}")
endif()
string(REPLACE "${_kx_line}" "\nExec=${_kx_exec}\n" _kx_entry "${_kx_entry}")
file(WRITE "${KX_DESKTOP_OUTPUT}" "${_kx_entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications"
     TYPE FILE FILES "${KX_DESKTOP_OUTPUT}")
