# Soak: mixed traffic from many sessions against the library in a host
# process, with throughput, errors and the host's memory over time. Run by
# hand: zendro_bench_soak --sessions 200 --seconds 180.
add_executable(zendro_bench_soak ${CMAKE_SOURCE_DIR}/bench/Soak.cpp)
target_include_directories(zendro_bench_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(zendro_bench_soak PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(zendro_bench_soak PRIVATE
    ZENDRO_LIBRARY_PATH="$<TARGET_FILE:zendro>"
    ZENDRO_TEST_HOST_PATH="$<TARGET_FILE:zendro_test_host>")
add_dependencies(zendro_bench_soak zendro zendro_test_host)
