# Compresses IN into OUT as Debian wants its documentation (gzip -9n: no file name and no time
# stamp inside, so that every build gives the same bytes).
#   cmake -DIN=changelog -DOUT=changelog.gz -DGZIP=gzip -P gzip.cmake
execute_process(COMMAND "${GZIP}" -9nc "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "gzip of ${IN} failed")
endif()
