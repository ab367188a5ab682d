# The eID side: the host's eID service and handlers against an eID-like SoftHSM2 token (made by
# the testbed's zorvak-eidtoken) and against the testbed's scripted PKCS#11 module.
if(TARGET zorvak-eidtoken AND TARGET testbed_scripted_p11)
  find_file(ZORVAK_SOFTHSM_MODULE libsofthsm2.so PATHS /usr/lib/softhsm /usr/lib/x86_64-linux-gnu/softhsm NO_DEFAULT_PATH)
  zorvak_gtest(vumo_eid_tests
    SOURCES eid_tests.cpp eid_host_tests.cpp eid_fixture.cpp
    LIBS vumo_core vumo_test_support OpenSSL::Crypto
    TIMEOUT 180)
  target_compile_definitions(vumo_eid_tests PRIVATE
    ZORVAK_EIDTOKEN_TOOL="$<TARGET_FILE:zorvak-eidtoken>"
    ZORVAK_SCRIPTED_P11_MODULE="$<TARGET_FILE:testbed_scripted_p11>"
    ZORVAK_SOFTHSM_MODULE="${ZORVAK_SOFTHSM_MODULE}")
  add_dependencies(vumo_eid_tests zorvak-eidtoken testbed_scripted_p11 vumo vumo_fake_browser)
endif()

# The reader check against a private card world.
if(TARGET vumo_eid_tests AND TARGET testbed_world AND TARGET testbed_card)
  target_sources(vumo_eid_tests PRIVATE eid_reader_tests.cpp)
  target_link_libraries(vumo_eid_tests PRIVATE testbed_world testbed_card)
endif()

# eID challenge signing, and the tab monitor cancelling signing runs that wait in the module.
if(TARGET vumo_eid_tests)
  target_sources(vumo_eid_tests PRIVATE eid_signing_tests.cpp tab_monitor_tests.cpp)
  target_link_libraries(vumo_eid_tests PRIVATE win_kernel)
endif()

# The eID operations from Debian's Chromium through a test extension (skipped without Chromium).
find_package(Python3 COMPONENTS Interpreter)
if(TARGET vumo_eid_tests AND Python3_Interpreter_FOUND AND TARGET zreg)
  set(_sign)
  # The challenge signing end to end where the provider and the card world that its server
  # check goes through are in the tree.
  if(TARGET zorvak_sc_csp1 AND TARGET zorsoftcsp
     AND TARGET testbed_world_tool AND TARGET zorvak-testpki AND TARGET zregsvr AND TARGET zcertutil)
    set(_sign --sign $<TARGET_FILE_DIR:vumo>)
  endif()
  add_test(NAME vumo_eid_chromium
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/eid_chromium.py
            --vumo $<TARGET_FILE:vumo> --eidtoken $<TARGET_FILE:zorvak-eidtoken> --zreg $<TARGET_FILE:zreg>
            --softhsm ${ZORVAK_SOFTHSM_MODULE} ${_sign})
  set_tests_properties(vumo_eid_chromium PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK chromium)
endif()
