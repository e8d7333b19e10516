target_sources(vellory_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trayprogram.h ${CMAKE_CURRENT_LIST_DIR}/trayprogram.cpp)
