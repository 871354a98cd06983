# CPack runs this on the finished package. The members of its ar archive (debian-binary,
# control.tar.gz, data.tar.gz) carry the modes that the umask gave their files when CPack wrote
# them (0600 under umask 077); each gets 0644, as dpkg-deb writes it, so that the package's bytes
# do not depend on the umask of the build. An ar archive is "!<arch>\n" and then each member: a
# header of 60 characters (its mode in the 8 from offset 40, its size in the 10 from offset 48,
# "`\n" at its end) and the member's bytes, padded to an even length.
set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/member_mode")
file(WRITE "${mode_file}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${package}" size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(at 8)
  while(at LESS size)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 58 2 end)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT end STREQUAL "`\n" OR NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no member header at offset ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd "if=${mode_file}" "of=${package}" bs=1 seek=${mode_at}
                            conv=notrunc status=none RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR "${package}: the mode of the member at offset ${at} cannot be written")
    endif()
    math(EXPR at "${at} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_file}")
