target_sources(vellory_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mailclient.h ${CMAKE_CURRENT_LIST_DIR}/mailclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mailclienthook.h
  ${CMAKE_CURRENT_LIST_DIR}/x11display.h ${CMAKE_CURRENT_LIST_DIR}/x11display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windowpicker.h ${CMAKE_CURRENT_LIST_DIR}/windowpicker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.h ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater.h ${CMAKE_CURRENT_LIST_DIR}/updater.cpp)
