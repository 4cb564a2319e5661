# A small module of our own that the stand-in host's tests load in place of the real one.
add_library(host_fake_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/host/fake_module.cpp)
target_include_directories(host_fake_module PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(host_fake_module PRIVATE Threads::Threads)
foreach(t host_stub_test host_cli_test)
  if(TARGET ${t})
    add_dependencies(${t} host_fake_module)
    target_compile_definitions(${t} PRIVATE HOST_FAKE_MODULE_PATH="$<TARGET_FILE:host_fake_module>")
  endif()
endforeach()
# The host's store and ledger under concurrent call-backs and writers, checked by drd (helgrind
# aborts at thread join on i386).
if(COMMAND koridu_valgrind_test AND TARGET host_stub_test)
  koridu_valgrind_test(host_stub_drd host_stub_test "StubTest.WritesFromFourThreadsWhileReadRuns:StubTest.Credential*" drd)
endif()
