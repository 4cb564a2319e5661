# Self-test of the camera simulator (python3 with GStreamer's RTSP server, ffprobe and curl).
add_test(NAME camsim_selftest COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/camsim/selftest.py)
# Its files under the build directory, as every test's.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp)
set_tests_properties(camsim_selftest PROPERTIES LABELS "camsim" TIMEOUT 120
                     ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp")
