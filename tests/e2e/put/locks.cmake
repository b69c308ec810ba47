# Read by CTest after the discovered tests of test_e2e_put are defined.
if(test_e2e_put_TESTS)
  set_tests_properties(${test_e2e_put_TESTS} PROPERTIES RESOURCE_LOCK "pellarin_fake_world_ports;port4000")
endif()
