# The mail client window control with the hook library (under Xvfb and openbox), the
# autostart entry and the update launcher.

# A stand-in mail client: one X11 window with the WM_CLASS its command line gives.
add_executable(mailclient_testclient ${CMAKE_CURRENT_LIST_DIR}/mailclienttestclient.cpp)
target_link_libraries(mailclient_testclient PRIVATE PkgConfig::XCB)

vellory_add_test(mailclient_test GUI TIMEOUT 60 LOCK window_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailclient_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x11session.h ${CMAKE_CURRENT_LIST_DIR}/x11session.cpp)
target_compile_definitions(mailclient_test PRIVATE
  VELLORY_HOOK_LIBRARY="$<TARGET_FILE:vellhook>"
  VELLORY_TEST_CLIENT="$<TARGET_FILE:mailclient_testclient>"
  VELLORY_ARGV_RECORDER="$<TARGET_FILE:argv_recorder>")
add_dependencies(mailclient_test vellhook mailclient_testclient argv_recorder)

# UpdateRunEntry() and LaunchUpdater() as the program runs them, from wherever a test copies it.
add_executable(autostart_probe ${CMAKE_CURRENT_LIST_DIR}/autostartprobe.cpp)
target_link_libraries(autostart_probe PRIVATE vellory_gui)
add_executable(updater_probe ${CMAKE_CURRENT_LIST_DIR}/updaterprobe.cpp)
target_link_libraries(updater_probe PRIVATE vellory_gui)

vellory_add_test(autostart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cpp LIBS vellory_gui)
target_compile_definitions(autostart_test PRIVATE
  VELLORY_AUTOSTART_PROBE="$<TARGET_FILE:autostart_probe>")
add_dependencies(autostart_test autostart_probe)

vellory_add_test(updater_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp LIBS vellory_gui)
target_compile_definitions(updater_test PRIVATE VELLORY_UPDATER_PROBE="$<TARGET_FILE:updater_probe>")
add_dependencies(updater_test updater_probe)
