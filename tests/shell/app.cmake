find_package(Qt6 REQUIRED COMPONENTS Test)
vellory_add_test(mainwindow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwindow_test.cpp GUI LIBS Qt6::Test)
vellory_add_test(instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp GUI LIBS Qt6::Test)
vellory_add_test(tray_sni_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_sni_test.cpp GUI LIBS Qt6::Test Qt6::DBus)
