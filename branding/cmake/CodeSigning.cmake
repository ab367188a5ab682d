# The build's code-signing identity and the signing of the suite's libraries.
#
# Every build makes its own signing identity on first configuration, in <build>/codesign/: a root
# certificate ("Zorvak Build Code Signing Root") and a code-signing certificate issued by it, with
# their keys (kept in the build folder only, never in the source tree). The thumbprint of the
# code-signing certificate is what the provider accepts as the maker's signer; a machine that is
# to load the build's signed libraries trusts root.pem (its "ROOT" store).
#
# zorvak_codesign_identity()        sets ZORVAK_CODESIGN_DIR, ZORVAK_CODESIGN_ROOT,
#                                   ZORVAK_CODESIGN_CERT, ZORVAK_CODESIGN_KEY and
#                                   ZORVAK_CODESIGN_THUMBPRINT (40 upper-case hexadecimal digits)
# zorvak_codesign_target(<target>)  signs the target's file after each link with zcertutil

function(zorvak_codesign_identity)
  set(_dir "${CMAKE_BINARY_DIR}/codesign")
  if(NOT EXISTS "${_dir}/signer.pem")
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    file(MAKE_DIRECTORY "${_dir}")
    file(WRITE "${_dir}/signer.ext"
      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    execute_process(
      COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey rsa:2048 -nodes -sha256 -days 7300
              -keyout root.key -out root.pem -subj "/C=BE/O=Zorvak Build/CN=Zorvak Build Code Signing Root"
              -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      WORKING_DIRECTORY "${_dir}" RESULT_VARIABLE _r1 OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND ${OPENSSL_PROGRAM} req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr
              -subj "/C=BE/O=Zorvak/CN=Zorvak Code Signing"
      WORKING_DIRECTORY "${_dir}" RESULT_VARIABLE _r2 OUTPUT_QUIET ERROR_QUIET)
    string(RANDOM LENGTH 12 ALPHABET 0123456789ABCDEF _serial)
    execute_process(
      COMMAND ${OPENSSL_PROGRAM} x509 -req -sha256 -in signer.csr -CA root.pem -CAkey root.key
              -set_serial 0x${_serial} -days 3650 -extfile signer.ext -out signer.pem
      WORKING_DIRECTORY "${_dir}" RESULT_VARIABLE _r3 OUTPUT_QUIET ERROR_QUIET)
    if(NOT _r1 EQUAL 0 OR NOT _r2 EQUAL 0 OR NOT _r3 EQUAL 0)
      file(REMOVE "${_dir}/signer.pem")
      message(FATAL_ERROR "Cannot make the build's code-signing identity in ${_dir}")
    endif()
    file(CHMOD "${_dir}/root.key" "${_dir}/signer.key" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS "${_dir}/thumbprint.txt")
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    execute_process(COMMAND ${OPENSSL_PROGRAM} x509 -in signer.pem -noout -fingerprint -sha1
      WORKING_DIRECTORY "${_dir}" OUTPUT_VARIABLE _fp RESULT_VARIABLE _r)
    string(REGEX REPLACE ".*=" "" _fp "${_fp}")
    string(REPLACE ":" "" _fp "${_fp}")
    string(STRIP "${_fp}" _fp)
    string(TOUPPER "${_fp}" _fp)
    file(WRITE "${_dir}/thumbprint.txt" "${_fp}")
  endif()
  file(READ "${_dir}/thumbprint.txt" _thumb)
  set(ZORVAK_CODESIGN_DIR "${_dir}" PARENT_SCOPE)
  set(ZORVAK_CODESIGN_ROOT "${_dir}/root.pem" PARENT_SCOPE)
  set(ZORVAK_CODESIGN_CERT "${_dir}/signer.pem" PARENT_SCOPE)
  set(ZORVAK_CODESIGN_KEY "${_dir}/signer.key" PARENT_SCOPE)
  set(ZORVAK_CODESIGN_THUMBPRINT "${_thumb}" PARENT_SCOPE)
endfunction()

# Signing runs on a private machine of the build folder: building never reads or changes the
# machine's state or the state of the user who builds (whoever that is, root included).
function(zorvak_codesign_target target)
  zorvak_codesign_identity()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env --unset=ZORVAK_MACHINE_STATE_DIR
            "ZORVAK_MACHINE_ROOT=${ZORVAK_CODESIGN_DIR}/machine"
            $<TARGET_FILE:zcertutil> -signfile "${ZORVAK_CODESIGN_KEY}" "${ZORVAK_CODESIGN_CERT}"
            "$<TARGET_FILE:${target}>" "${ZORVAK_CODESIGN_ROOT}"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
  add_dependencies(${target} zcertutil)
endfunction()
