vellory_layer_sources(vellory_shell
  mailclient.h mailclient.cpp
  windowpicker.h windowpicker.cpp
  autostart.h autostart.cpp
  updater.h updater.cpp)
