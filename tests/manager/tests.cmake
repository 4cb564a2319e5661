# The threading test also runs under drd. (Helgrind on this i386 toolchain mis-tracks every
# pthread mutex and asserts in pthread_join even for trivial programs, so it is not used.)
# libp11-kit's exit-time mutex clean-up is suppressed; it is not the module's.
if(VALGRIND_PROGRAM AND NOT KORIDU_SANITIZE AND TARGET manager_threads_test)
  add_test(NAME manager_threads_drd
           COMMAND ${VALGRIND_PROGRAM} --tool=drd --error-exitcode=1 -q
                   --suppressions=${CMAKE_CURRENT_LIST_DIR}/drd.supp
                   $<TARGET_FILE:manager_threads_test> --gtest_filter=Threads.*)
  set_tests_properties(manager_threads_drd PROPERTIES LABELS "valgrind" TIMEOUT 900)
endif()
