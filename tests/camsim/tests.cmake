# Self-test of the camera simulator (python3 with GStreamer's RTSP server, ffprobe and curl).
add_test(NAME camsim_selftest COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/camsim/selftest.py)
set_tests_properties(camsim_selftest PROPERTIES LABELS "camsim" TIMEOUT 120)
