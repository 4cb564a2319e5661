# The receiver program on the streaming layer alone (for trying servers by hand, and run by the
# live media test).
add_executable(streaming_live_receive ${CMAKE_CURRENT_LIST_DIR}/live_receive.cpp)
target_link_libraries(streaming_live_receive PRIVATE koridu_all)
target_sources(streaming_live_receive PRIVATE $<TARGET_OBJECTS:testenvironment>)
if(TARGET streaming_live_media_test)
  add_dependencies(streaming_live_media_test streaming_live_receive)
  target_compile_definitions(streaming_live_media_test PRIVATE
    LIVE_RECEIVE_PATH="$<TARGET_FILE:streaming_live_receive>")
endif()
