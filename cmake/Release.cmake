# The shipped build (the release-* presets, scripts/release.sh): the same
# bytes from any folder at any time, stripped, with the debug information in
# PROGRAM.debug beside the program (not shipped) for reading crash dumps.

# No folder of this machine in the programs: __FILE__ and the debug
# information name files relative to the tree. The last matching map wins,
# so the build folder (inside the tree with the presets) comes after it.
set(_maps "${PROJECT_SOURCE_DIR}=." "${PROJECT_BINARY_DIR}=build")
if(WIN32)
  list(APPEND _maps "${KAVREL_WIN32_DEPS}=deps")
endif()
foreach(_map IN LISTS _maps)
  target_compile_options(kc_settings INTERFACE "-ffile-prefix-map=${_map}")
endforeach()
# Debug information for the separate file, whatever the build type; the
# code stays the same.
target_compile_options(kc_settings INTERFACE -g)
if(WIN32)
  # No link time in the PE header (objcopy puts the commit's in below).
  target_link_options(kc_settings INTERFACE "LINKER:--no-insert-timestamp")
endif()

# The time in the PE header, the archives and the bills of materials:
# SOURCE_DATE_EPOCH, else the commit's time (the configure step takes it
# again on each release).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _epoch MATCHES "^[0-9]+$")
    set(_epoch 0)
  endif()
endif()
set(KAVREL_SOURCE_DATE_EPOCH "${_epoch}")

# kavrel_release_program(TARGET OUT): OUT is the shipped form of TARGET's
# program (shipped/NAME): stripped, its debug information in
# shipped/NAME.debug, named by a debug link. The build's own program keeps
# its debug information.
function(kavrel_release_program target out)
  set(_dir "${PROJECT_BINARY_DIR}/shipped")
  set(_file "${_dir}/$<TARGET_FILE_NAME:${target}>")
  add_custom_command(OUTPUT "${_dir}/${target}${CMAKE_EXECUTABLE_SUFFIX}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_dir}"
    # objcopy writes SOURCE_DATE_EPOCH, else the current time, into a PE
    # header; the debug file's too, whose CRC the debug link holds.
    COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${KAVREL_SOURCE_DATE_EPOCH}"
            "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${_file}.debug"
    COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${KAVREL_SOURCE_DATE_EPOCH}"
            "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${_file}.debug"
            "$<TARGET_FILE:${target}>" "${_file}"
    DEPENDS ${target}
    VERBATIM)
  add_custom_target(shipped-${target} ALL DEPENDS "${_dir}/${target}${CMAKE_EXECUTABLE_SUFFIX}")
  set(${out} "${_dir}/${target}${CMAKE_EXECUTABLE_SUFFIX}" PARENT_SCOPE)
endfunction()

# Every target that TARGET links, directly or not, by name as written.
function(_kavrel_linked target out)
  set(_seen "")
  set(_todo ${target})
  while(NOT "${_todo}" STREQUAL "")
    list(POP_FRONT _todo _t)
    if(_t IN_LIST _seen OR NOT TARGET "${_t}")
      continue()
    endif()
    list(APPEND _seen "${_t}")
    get_target_property(_real "${_t}" ALIASED_TARGET)
    if(_real)
      list(APPEND _todo "${_real}")
      continue()
    endif()
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_libs "${_t}" ${_prop})
      if(NOT _libs)
        continue()
      endif()
      foreach(_lib IN LISTS _libs)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _lib "${_lib}")
        list(APPEND _todo "${_lib}")
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# A file of each run-time library the compiler links in, for the bill of
# materials to find its package by.
function(_kavrel_compiler_file name out)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" "-print-file-name=${name}"
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${_path}" PARENT_SCOPE)
endfunction()

# kavrel_release_archive(COMPONENT NAME FORMAT TARGET): NAME.FORMAT in
# dist/ of the build folder, holding the install component, unpacking into
# the folder NAME, with a CycloneDX bill of materials of TARGET in its
# documents. Target release-archives makes them all. The shipped documents
# (KAVREL_SHIPPED_DOCS, set by the caller) are inputs: a change rebuilds it.
if(NOT TARGET release-archives)
  add_custom_target(release-archives)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(kavrel_release_archive component name format target)
  _kavrel_linked(${target} _linked)
  set(_parts "")
  if(OpenSSL::Crypto IN_LIST _linked)
    get_target_property(_f OpenSSL::Crypto IMPORTED_LOCATION)
    list(APPEND _parts "openssl=${_f}")
  endif()
  if(BZip2::BZip2 IN_LIST _linked)
    get_target_property(_f BZip2::BZip2 IMPORTED_LOCATION)
    list(APPEND _parts "bzip2=${_f}")
  endif()
  if(DivSufSort::DivSufSort IN_LIST _linked)
    get_target_property(_f DivSufSort::DivSufSort IMPORTED_LOCATION)
    list(APPEND _parts "libdivsufsort=${_f}")
  endif()
  if(nlohmann_json::nlohmann_json IN_LIST _linked)
    list(APPEND _parts "nlohmann-json=/usr/include/nlohmann/json.hpp")
  endif()
  if(CLI11::CLI11 IN_LIST _linked)
    list(APPEND _parts "cli11=/usr/include/CLI/CLI.hpp")
  endif()
  _kavrel_compiler_file(libstdc++.a _f)
  list(APPEND _parts "libstdc++=${_f}")
  if(WIN32)
    _kavrel_compiler_file(libmingwex.a _f)
    list(APPEND _parts "mingw-w64-crt=${_f}")
    _kavrel_compiler_file(libwinpthread.a _f)
    list(APPEND _parts "winpthreads=${_f}")
  else()
    _kavrel_compiler_file(libc.a _f)
    list(APPEND _parts "glibc=${_f}")
  endif()

  set(_stage "${PROJECT_BINARY_DIR}/release-stage")
  set(_out "${PROJECT_BINARY_DIR}/dist/${name}.${format}")
  set(_doc "${_stage}/${name}/${CMAKE_INSTALL_DATADIR}/doc/kavrel-${component}")
  add_custom_command(OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_stage}/${name}"
    COMMAND "${CMAKE_COMMAND}" --install "${PROJECT_BINARY_DIR}" --component ${component}
            --prefix "${_stage}/${name}"
    COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${KAVREL_SOURCE_DATE_EPOCH}"
            "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/sbom.py"
            --name ${target} --version ${KAVREL_VERSION} --archive ${name}
            --program "${PROJECT_BINARY_DIR}/shipped/${target}${CMAKE_EXECUTABLE_SUFFIX}" --out "${_doc}/sbom.cdx.json" ${_parts}
    COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${KAVREL_SOURCE_DATE_EPOCH}"
            "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/pack.py" ${format} "${_out}"
            "${_stage}" ${name}
    DEPENDS shipped-${target} "${PROJECT_BINARY_DIR}/shipped/${target}${CMAKE_EXECUTABLE_SUFFIX}"
            "${PROJECT_SOURCE_DIR}/cmake/sbom.py" "${PROJECT_SOURCE_DIR}/cmake/pack.py"
            ${KAVREL_SHIPPED_DOCS}
    VERBATIM)
  add_custom_target(release-${name} DEPENDS "${_out}")
  add_dependencies(release-archives release-${name})
endfunction()
