koridu_valgrind_test(module_exports_drd module_exports_test "Exports.OpenReadCloseWithConcurrentWriters" drd)

# A library the storage tests preload into a child run of themselves to make fsync, write or
# rename fail. Built without sanitizers so it can be preloaded into any build of the test.
add_library(fsync_fail_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/fsync_fail_shim.c)
target_compile_options(fsync_fail_shim PRIVATE -m32 -fno-sanitize=all)
target_link_options(fsync_fail_shim PRIVATE -m32 -fno-sanitize=all)
target_link_libraries(fsync_fail_shim PRIVATE ${CMAKE_DL_LIBS})
if(TARGET module_xml_storage_test)
  add_dependencies(module_xml_storage_test fsync_fail_shim)
  target_compile_definitions(module_xml_storage_test PRIVATE
    KORIDU_FSYNC_SHIM_PATH="$<TARGET_FILE:fsync_fail_shim>")
endif()
