# Duktape for the proxy-script engine, built from the Debian package's own sources
# (duktape-dev ships duktape.c) with one change to its configuration: the execution time-out
# check, so that a script that never returns is stopped at its deadline instead of holding a
# thread for good. The library of the package is built without that check.
set(_duk_src /usr/share/duktape)
if(NOT EXISTS ${_duk_src}/duktape.c)
  message(FATAL_ERROR "duktape-dev is needed (its sources in ${_duk_src})")
endif()
set(_duk_out ${CMAKE_CURRENT_BINARY_DIR}/duktape)
file(MAKE_DIRECTORY ${_duk_out})
file(READ ${_duk_src}/duk_config.h _duk_config)
string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK"
  "extern int zorvak_pac_time_is_up(void*);\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) zorvak_pac_time_is_up(udata)"
  _duk_config "${_duk_config}")
string(REPLACE "#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER" _duk_config "${_duk_config}")
file(WRITE ${_duk_out}/duk_config.h.new "${_duk_config}")
configure_file(${_duk_out}/duk_config.h.new ${_duk_out}/duk_config.h COPYONLY)
configure_file(${_duk_src}/duktape.c ${_duk_out}/duktape.c COPYONLY)
configure_file(${_duk_src}/duktape.h ${_duk_out}/duktape.h COPYONLY)
add_library(zorvak_duktape STATIC ${_duk_out}/duktape.c)
target_include_directories(zorvak_duktape PUBLIC ${_duk_out})
set_target_properties(zorvak_duktape PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_compile_options(zorvak_duktape PRIVATE -w -O2)
target_link_libraries(zorvak_duktape PUBLIC m)
