# The threading test also runs under drd (helgrind asserts in pthread_join on this i386 toolchain).
if(TARGET manager_threads_test)
  koridu_valgrind_test(manager_threads_drd manager_threads_test "Threads.*" drd)
endif()
