# CPack runs this after it has installed the package's files into its staging folder: the folders
# that CPack and the install made there have the modes the umask gave them (0700 under umask
# 077), and the package would create them so on the board's machine. Every folder gets the mode
# Debian wants, 0755, whatever the umask of the build.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
