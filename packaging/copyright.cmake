# Checks that debian/copyright, the machine-readable copyright file of the Debian package, says
# what LICENSE says: its copyright holder, and its licence text from "Permission" on, each line
# indented by one space and an empty line written as " .".
#   cmake -DLICENSE=LICENSE -DCOPYRIGHT=debian/copyright -P copyright.cmake
file(READ "${LICENSE}" licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "${LICENSE} names no copyright holder")
endif()
set(holder "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${LICENSE} holds no MIT licence text")
endif()
string(SUBSTRING "${licence}" ${at} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
string(CONCAT expected
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: upgrade\n"
       "\n"
       "Files: *\n"
       "Copyright: ${holder}\n"
       "License: Expat\n"
       "\n"
       "License: Expat\n"
       " ${licence}\n")
file(READ "${COPYRIGHT}" copyright)
if(NOT copyright STREQUAL expected)
  message(FATAL_ERROR "${COPYRIGHT} does not say what ${LICENSE} says; it should read:\n${expected}")
endif()
