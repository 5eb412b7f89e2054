# zendro-host's tests: the program under test, the clients they drive, and
# an install into a temporary prefix that a small host is built against.
if(WIN32)
  # zendro-host.exe under Wine, driven from outside by Debian's curl: upload,
  # listing, download and a spooled upload checked by checksum, then a stop by
  # Ctrl+C (the SIGINT Wine turns into the console's Ctrl+C event).
  add_test(NAME zendro_host_windows_end_to_end
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/windows_host_test.sh
              $<TARGET_FILE:zendro-host> $<TARGET_FILE:zendro> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(zendro_host_windows_end_to_end PROPERTIES LABELS tools TIMEOUT 240)
  return()
endif()

target_compile_definitions(zendro_tools_tests PRIVATE
    ZENDRO_HOST_PROGRAM="$<TARGET_FILE:zendro-host>"
    ZENDRO_TOOLS_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tools"
    ZENDRO_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(zendro_tools_tests zendro-host)

add_test(NAME zendro_install_and_build_against
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/install_test.sh
            ${CMAKE_BINARY_DIR} "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}")
set_tests_properties(zendro_install_and_build_against PROPERTIES LABELS tools TIMEOUT 240)

# Two zendro-host backends behind HAProxy with deploy/haproxy/haproxy.cfg, on
# loopback addresses; skipped (77) where haproxy is not installed.
add_test(NAME zendro_haproxy_two_backends_and_failover
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/haproxy_test.py
            --host $<TARGET_FILE:zendro-host> --library $<TARGET_FILE:zendro> --source-dir ${CMAKE_SOURCE_DIR})
set_tests_properties(zendro_haproxy_two_backends_and_failover PROPERTIES
    LABELS tools TIMEOUT 300 SKIP_RETURN_CODE 77)
