# bench_derive: master mnemonic, pepper, knock words, session keys and
# Dilithium key generation against bare Argon2id. Included from
# bench/CMakeLists.txt.
if(TARGET nirv_core AND TARGET nirv_crypto)
  add_executable(bench_derive ${CMAKE_CURRENT_LIST_DIR}/derive_bench.cpp)
  target_include_directories(bench_derive PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_derive PRIVATE nirv_core nirv_crypto PkgConfig::ARGON2
                        benchmark::benchmark)
endif()
