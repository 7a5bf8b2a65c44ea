# bench_rekey: Kyber-1024 key generation, encapsulation and decapsulation,
# and one whole rekey exchange between the server's session and the client
# library on a socket pair. Included from bench/CMakeLists.txt.
if(TARGET nirv_session AND TARGET nirv_client_proto)
  add_executable(bench_rekey ${CMAKE_CURRENT_LIST_DIR}/rekey_bench.cpp)
  target_include_directories(bench_rekey PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_rekey PRIVATE nirv_session nirv_client_proto nirv_settings
                        nirv_crypto nirv_common benchmark::benchmark Threads::Threads)
endif()
