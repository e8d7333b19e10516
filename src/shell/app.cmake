# The tray program: application object, single instance, main window with tray icon.
vellory_layer_sources(vellory_shell
  trayprogram.h trayprogram.cpp
  cvelloryapp.h cvelloryapp.cpp
  cvellorydlg.h cvellorydlg.cpp
  imaptraywatch.h imaptraywatch.cpp
  popupannouncer.h
  tray.h tray.cpp
  programicon.h programicon.cpp)
# The icon at its rendered sizes, built into the program.
qt_add_resources(vellory_shell vellory_icons
  PREFIX /vellory
  BASE ${PROJECT_SOURCE_DIR}/res
  FILES
    ${PROJECT_SOURCE_DIR}/res/vellory-16.png
    ${PROJECT_SOURCE_DIR}/res/vellory-32.png
    ${PROJECT_SOURCE_DIR}/res/vellory-48.png
    ${PROJECT_SOURCE_DIR}/res/vellory-256.png
  OUTPUT_TARGETS resource_objects)
# (Linked into the tray module by their objects, as its archives are.)
set_property(GLOBAL APPEND PROPERTY VELLORY_TRAY_RESOURCE_TARGETS ${resource_objects})
