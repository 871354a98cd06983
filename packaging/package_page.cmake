# Writes the manual page of the Debian package, which names the command farlon-upgrade, from the
# page of a board's own install, and beside it the page compressed (gzip.cmake).
#   cmake -DSOURCE=upgrade.1 -DPAGE=farlon-upgrade.1 -DGZIP=gzip -P package_page.cmake
file(READ "${SOURCE}" page)
# Each of these stands exactly once in the page; one that is missing would leave the old name.
foreach(pair
        ".TH UPGRADE 1 |.TH FARLON-UPGRADE 1 "
        "\n.ds Nm upgrade\n|\n.ds Nm farlon-upgrade\n"
        "\n.SH NAME\nupgrade \\-|\n.SH NAME\nfarlon-upgrade \\-")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${page}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE} has no '${from}' to give the package's command name")
  endif()
  string(REPLACE "${from}" "${to}" page "${page}")
endforeach()
file(WRITE "${PAGE}" "${page}")
set(IN "${PAGE}")
set(OUT "${PAGE}.gz")
include(${CMAKE_CURRENT_LIST_DIR}/gzip.cmake)
