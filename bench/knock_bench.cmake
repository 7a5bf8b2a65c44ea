# bench_knock: knock round trips over loopback for a cached user, and the
# first knock of a user (one Argon2id derivation). Included from
# bench/CMakeLists.txt.
if(TARGET nirv_knock AND TARGET nirv_core)
  add_executable(bench_knock ${CMAKE_CURRENT_LIST_DIR}/knock_bench.cpp)
  target_include_directories(bench_knock PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_knock PRIVATE nirv_knock nirv_core nirv_settings nirv_common
                        benchmark::benchmark Threads::Threads)
endif()
