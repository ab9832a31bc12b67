# Delay-import libraries for the mingw-w64 build, where GNU ld has neither a delay-load switch
# nor a way to set the image's dependent-load flags. A program linked with one loads the DLL at
# the first call into it, through the hook of platform/win32/delay_load_system32_win32.cpp,
# instead of at start through the loader's search (which looks in the program's folder first).
# Made at configure time from the toolchain's own import library: every function it exports.
function(nimbra_delay_import_library out_var lib dll)
  find_library(_import NAMES ${lib} NO_CACHE REQUIRED)
  execute_process(COMMAND ${CMAKE_NM} -g ${_import} OUTPUT_VARIABLE _symbols COMMAND_ERROR_IS_FATAL ANY)
  # Each function has a jump thunk in the import library (T); data exports have none and stay out.
  string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" _thunks "${_symbols}")
  list(TRANSFORM _thunks REPLACE "^[0-9a-f]+ T " "")
  list(REMOVE_DUPLICATES _thunks)
  list(SORT _thunks)
  if(NOT _thunks)
    message(FATAL_ERROR "no functions found in ${_import}")
  endif()
  list(JOIN _thunks "\n" _exports)
  set(_dir ${CMAKE_BINARY_DIR}/delay-imports)
  file(MAKE_DIRECTORY ${_dir})
  file(CONFIGURE OUTPUT ${_dir}/${lib}.def CONTENT "LIBRARY ${dll}\nEXPORTS\n${_exports}\n")
  # Run in its folder with relative names: dlltool names its symbols after the output path, and
  # no path of the build machine may end up in a program. Only when the exports changed (the .def
  # keeps its time otherwise): a library made anew at every configure relinks every program.
  if(NOT EXISTS ${_dir}/lib${lib}-delay.a OR ${_dir}/${lib}.def IS_NEWER_THAN ${_dir}/lib${lib}-delay.a)
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${lib}.def --dllname ${dll} --output-delaylib lib${lib}-delay.a
                    WORKING_DIRECTORY ${_dir} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_import})
  set(${out_var} ${_dir}/lib${lib}-delay.a PARENT_SCOPE)
endfunction()
