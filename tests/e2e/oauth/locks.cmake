# Read by CTest after the discovered tests of test_e2e_oauth are defined.
if(test_e2e_oauth_TESTS)
  set_tests_properties(${test_e2e_oauth_TESTS} PROPERTIES RESOURCE_LOCK "pellarin_fake_world_ports;port4000")
endif()
