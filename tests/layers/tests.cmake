# The layer check on the tree, and its own test on planted back edges.
add_test(NAME layers_check COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check-layers)
add_test(NAME layers_check_test COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/layers/check_layers_test.py)
set_tests_properties(layers_check layers_check_test PROPERTIES LABELS "layers" TIMEOUT 120)
