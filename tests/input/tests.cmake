# The bounded soak of the live inputs: a program of its own, run alone and only once (not again
# in the sanitizer build). KORIDU_SOAK_SECONDS=300 gives the long run.
add_executable(input_live_soak ${CMAKE_CURRENT_SOURCE_DIR}/tests/input/live_soak.cpp)
target_link_libraries(input_live_soak PRIVATE testsupport GTest::gtest_main)
add_dependencies(input_live_soak koridu host)
target_compile_definitions(input_live_soak PRIVATE KORIDU_MODULE_PATH="$<TARGET_FILE:koridu>"
                           KORIDU_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
add_test(NAME input_live_soak COMMAND input_live_soak)
set_tests_properties(input_live_soak PROPERTIES LABELS "input;soak;nosan" RUN_SERIAL TRUE TIMEOUT 600)
