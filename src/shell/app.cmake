# The tray program: application object, single instance, main window with tray icon.
target_sources(vellory_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trayprogram.h ${CMAKE_CURRENT_LIST_DIR}/trayprogram.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cvelloryapp.h ${CMAKE_CURRENT_LIST_DIR}/cvelloryapp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cvellorydlg.h ${CMAKE_CURRENT_LIST_DIR}/cvellorydlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/imaptraywatch.h ${CMAKE_CURRENT_LIST_DIR}/imaptraywatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/programicon.h ${CMAKE_CURRENT_LIST_DIR}/programicon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windowmessage.h)
# The icon at its rendered sizes, built into the program.
qt_add_resources(vellory_gui vellory_icons
  PREFIX /vellory
  BASE ${PROJECT_SOURCE_DIR}/res
  FILES
    ${PROJECT_SOURCE_DIR}/res/vellory-16.png
    ${PROJECT_SOURCE_DIR}/res/vellory-32.png
    ${PROJECT_SOURCE_DIR}/res/vellory-48.png
    ${PROJECT_SOURCE_DIR}/res/vellory-256.png)
