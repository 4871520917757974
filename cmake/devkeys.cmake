# Development signing key for launcher updates.
#
# A development build that was given no updater public key gets one of its own: a
# passwordless minisign key pair made once, at configure time, in ${CMAKE_BINARY_DIR}/devkeys/
# (minisign.pub, minisign.key). VELTARIS_UPDATER_PUBKEY is then set to the base64 text of the
# public-key file, the form the launcher's setting holds. The secret key stays in the build
# folder, which git ignores; VELTARIS_DEV_UPDATER_SECKEY names it for tools that sign local
# test updates (scripts/release --secret-key, the demo update feed).
#
# Release builds never get a development key: they must be given the real one.

if(NOT "${VELTARIS_UPDATER_PUBKEY}" STREQUAL "")
  return()
endif()
if(VELTARIS_RELEASE_SETTINGS OR CMAKE_BUILD_TYPE STREQUAL "Release")
  return()
endif()

find_program(VELTARIS_MINISIGN minisign)
if(NOT VELTARIS_MINISIGN)
  message(WARNING "minisign was not found: this build has no updater key and will refuse every launcher update "
                  "(scripts/setup installs minisign)")
  return()
endif()

set(_devkeys_dir "${CMAKE_BINARY_DIR}/devkeys")
set(_devkeys_pub "${_devkeys_dir}/minisign.pub")
set(_devkeys_sec "${_devkeys_dir}/minisign.key")

if(NOT EXISTS "${_devkeys_pub}" OR NOT EXISTS "${_devkeys_sec}")
  file(MAKE_DIRECTORY "${_devkeys_dir}")
  # Never let the secret key reach git, even if the build folder moves out of /build/.
  file(WRITE "${_devkeys_dir}/.gitignore" "*\n")
  execute_process(
    COMMAND "${VELTARIS_MINISIGN}" -G -f -W -p "${_devkeys_pub}" -s "${_devkeys_sec}"
    RESULT_VARIABLE _devkeys_rc
    OUTPUT_QUIET
    ERROR_VARIABLE _devkeys_err
    INPUT_FILE /dev/null)
  if(NOT _devkeys_rc EQUAL 0)
    message(FATAL_ERROR "Could not make the development updater key with minisign: ${_devkeys_err}")
  endif()
  file(CHMOD "${_devkeys_sec}" PERMISSIONS OWNER_READ OWNER_WRITE)
  message(STATUS "Made a development updater key in ${_devkeys_dir}")
endif()

# Base64 (standard alphabet, padded) of a file's bytes, in plain CMake so that no outside
# tool's flags matter.
function(_veltaris_base64_file path out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_count "${hex_len} / 2")
  set(result "")
  set(i 0)
  while(i LESS byte_count)
    set(group 0)
    set(taken 0)
    foreach(k RANGE 2)
      math(EXPR index "${i} + ${k}")
      if(index LESS byte_count)
        math(EXPR offset "${index} * 2")
        string(SUBSTRING "${hex}" ${offset} 2 byte_hex)
        math(EXPR group "(${group} << 8) | 0x${byte_hex}")
        math(EXPR taken "${taken} + 1")
      else()
        math(EXPR group "${group} << 8")
      endif()
    endforeach()
    foreach(k RANGE 3)
      math(EXPR shift "18 - 6 * ${k}")
      if(k LESS_EQUAL taken)
        math(EXPR sextet "(${group} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${sextet} 1 char)
        string(APPEND result "${char}")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 3")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

_veltaris_base64_file("${_devkeys_pub}" _devkeys_b64)
# A normal variable shadows the (empty) cache entry for the rest of this configure run, so
# the preset's empty value and the generated key never fight over the cache.
set(VELTARIS_UPDATER_PUBKEY "${_devkeys_b64}")
set(VELTARIS_DEV_UPDATER_SECKEY "${_devkeys_sec}")
set(VELTARIS_DEV_UPDATER_PUBKEY_FILE "${_devkeys_pub}")
