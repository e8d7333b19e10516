# The four pages of the options sheet and the character set table the Message page lists.
target_sources(vellory_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mailcharsets.h ${CMAKE_CURRENT_LIST_DIR}/mailcharsets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dlgabout.h ${CMAKE_CURRENT_LIST_DIR}/dlgabout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dlgrbl.h ${CMAKE_CURRENT_LIST_DIR}/dlgrbl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dlgmsg.h ${CMAKE_CURRENT_LIST_DIR}/dlgmsg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dlgmail.h ${CMAKE_CURRENT_LIST_DIR}/dlgmail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonetest.h ${CMAKE_CURRENT_LIST_DIR}/zonetest.cpp)
qt_add_resources(vellory_gui vellory_mail_charsets
  PREFIX /vellory
  BASE ${PROJECT_SOURCE_DIR}/res
  FILES ${PROJECT_SOURCE_DIR}/res/mail-charsets.tsv)
