# bench_e2e: the real daemon on loopback: knock to first shell byte, and bulk
# output through a session. Included from bench/CMakeLists.txt.
if(TARGET nirv-server AND TARGET nirv-client AND TARGET nirv_client AND TARGET nirv_shamir)
  add_executable(bench_e2e ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cpp
                 ${PROJECT_SOURCE_DIR}/tests/e2e/daemon.cpp)
  target_include_directories(bench_e2e PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(bench_e2e PRIVATE NIRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             NIRV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for
  # `"literal" + std::string&&` in the shared e2e harness (GCC bug 105651).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(bench_e2e PRIVATE -Wno-restrict)
  endif()
  target_link_libraries(bench_e2e PRIVATE nirv_client nirv_settings nirv_shamir nirv_common
                        benchmark::benchmark Threads::Threads)
  add_dependencies(bench_e2e nirv-server nirv-client)
endif()
