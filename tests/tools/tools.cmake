# zendro-host's tests: the program under test, the clients they drive, and
# an install into a temporary prefix that a small host is built against.
target_compile_definitions(zendro_tools_tests PRIVATE
    ZENDRO_HOST_PROGRAM="$<TARGET_FILE:zendro-host>"
    ZENDRO_TOOLS_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tools"
    ZENDRO_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(zendro_tools_tests zendro-host)

add_test(NAME zendro_install_and_build_against
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/install_test.sh
            ${CMAKE_BINARY_DIR} "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}")
set_tests_properties(zendro_install_and_build_against PROPERTIES LABELS tools TIMEOUT 240)
