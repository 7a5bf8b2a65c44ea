# compare_setup: the daemon-side set-up steps of bench/compare_openssh.sh
# (settings file, mnemonic from the first run's shares).
if(TARGET nirv-server AND TARGET nirv-client AND TARGET nirv_shamir)
  add_executable(compare_setup ${CMAKE_CURRENT_LIST_DIR}/compare_setup.cpp)
  target_include_directories(compare_setup PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(compare_setup PRIVATE nirv_settings nirv_shamir nirv_common)
  add_dependencies(compare_setup nirv-server nirv-client)
endif()
