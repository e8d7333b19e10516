# The four pages of the options sheet and the character set table the Message page lists.
vellory_layer_sources(vellory_settings_pages
  mailcharsets.h mailcharsets.cpp
  dlgabout.h dlgabout.cpp
  dlgrbl.h dlgrbl.cpp
  dlgmsg.h dlgmsg.cpp
  dlgmail.h dlgmail.cpp
  zonetest.h zonetest.cpp)
qt_add_resources(vellory_settings_pages vellory_mail_charsets
  PREFIX /vellory
  BASE ${PROJECT_SOURCE_DIR}/res
  FILES ${PROJECT_SOURCE_DIR}/res/mail-charsets.tsv
  OUTPUT_TARGETS resource_objects)
# (Linked into the tray module by their objects, as its archives are.)
set_property(GLOBAL APPEND PROPERTY VELLORY_TRAY_RESOURCE_TARGETS ${resource_objects})
