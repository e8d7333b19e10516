find_package(Qt6 REQUIRED COMPONENTS Test)
vellory_add_test(mainwindow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwindow_test.cpp GUI LIBS Qt6::Test)
vellory_add_test(instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp GUI LIBS Qt6::Test)
vellory_add_test(tray_sni_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_sni_test.cpp GUI PROCESS_PER_CASE LIBS Qt6::Test Qt6::DBus)

# The main window and popup under Xvfb and openbox at the scales 1 and 2, measured by a probe
# that runs on the server.
add_executable(screen_probe ${CMAKE_CURRENT_LIST_DIR}/screenprobe.cpp)
target_link_libraries(screen_probe PRIVATE vellory_gui Qt6::Test)
vellory_add_test(screen_test GUI TIMEOUT 120 LOCK window_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x11session.h ${CMAKE_CURRENT_LIST_DIR}/x11session.cpp)
target_compile_definitions(screen_test PRIVATE VELLORY_SCREEN_PROBE="$<TARGET_FILE:screen_probe>")
add_dependencies(screen_test screen_probe)
# The main window watching an IMAP account, against a real Dovecot.
vellory_add_test(imaptray_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/imaptray_test.cpp GUI LIBS Qt6::Test vellory_imaptest)

# The main window answers the window manager's pings while arrivals wait for DNS answers.
vellory_add_test(ping_test GUI TIMEOUT 120 LOCK window_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ping_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/x11session.h ${CMAKE_CURRENT_LIST_DIR}/x11session.cpp)
