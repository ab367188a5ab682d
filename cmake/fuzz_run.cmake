# Runs one libFuzzer target for a while (CTest test of a fuzz build, see zorvak_fuzz_target):
#   cmake -DFUZZER=program -DNAME=name -DSECONDS=s -DWORK=folder -DLOG=file -DSEEDS=folder -DFINDINGS=folder -P fuzz_run.cmake
# The inputs it finds go to WORK/corpus (kept for the next run), a failing input to WORK/; its
# output to LOG. Prints the coverage at the start (seeds, findings and the inputs kept from earlier
# runs) and at the end, and writes it to NAME.coverage beside LOG; any finding fails.
file(MAKE_DIRECTORY ${WORK}/corpus)
get_filename_component(_log_dir ${LOG} DIRECTORY)
file(MAKE_DIRECTORY ${_log_dir})
set(_dirs)
foreach(d IN ITEMS ${SEEDS} ${FINDINGS})
  if(IS_DIRECTORY ${d})
    list(APPEND _dirs ${d})
  endif()
endforeach()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/corpus ${_dirs}
  OUTPUT_FILE ${LOG} ERROR_FILE ${LOG} RESULT_VARIABLE _rc)
file(STRINGS ${LOG} _inited REGEX "INITED cov:")
file(STRINGS ${LOG} _done REGEX "DONE +cov:")
string(REGEX MATCH "cov: [0-9]+ ft: [0-9]+" _inited "${_inited}")
string(REGEX MATCH "cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+" _done "${_done}")
set(_summary "${NAME}: at start ${_inited}; after ${SECONDS} s ${_done}")
message("${_summary}")
file(WRITE ${_log_dir}/${NAME}.coverage "${_summary}\n")
if(NOT _rc EQUAL 0)
  file(STRINGS ${LOG} _lines)
  list(LENGTH _lines _count)
  math(EXPR _from "${_count} - 80")
  if(_from LESS 0)
    set(_from 0)
  endif()
  list(SUBLIST _lines ${_from} -1 _tail)
  list(JOIN _tail "\n" _tail)
  message(FATAL_ERROR "${NAME} found a fault (exit ${_rc}; the input is in ${WORK}/):\n${_tail}")
endif()
