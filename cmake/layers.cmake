# The program is built as one library per folder of src/, linked along the arrows between the
# layers (docs/ARCHITECTURE.md). There is no include directory for all of src/: each library
# publishes only its own headers, under "<folder>/<header>.h", in an include root of its own in
# the build tree that holds links to them. A target sees a header only when it links the library
# that owns it, so an include that goes against the arrows is a compile error
# ("screening/announcer.h: No such file or directory"), and a folder can hold two libraries (settings:
# its file operations, and its pages) that see different headers.

# Qt's headers, parsed once per library rather than once per source.
set(vellory_pch_headers <QByteArray> <QDir> <QFile> <QHash> <QList> <QObject> <QString> <QStringList>)

# vellory_layer(<target> <folder> [INTERFACE | WIDGETS] [SOURCES <files...>])
# A static library (INTERFACE: headers only) for the folder src/<folder>; relative sources are
# taken from the folder. WIDGETS: a library of windows, whose sources parse Qt's widgets too.
function(vellory_layer target folder)
  cmake_parse_arguments(L "INTERFACE;WIDGETS" "" "SOURCES" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/layers/${target})
  # Made afresh at every configure, so a header taken out of a library is no longer seen.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  if(L_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
  else()
    add_library(${target} STATIC)
    # The sanitizers' defaults (VELLORY_SANITIZE) go into what is linked at last, the
    # executables and modules, once each: not into every archive, which are linked whole.
    set_property(TARGET ${target} PROPERTY LINK_LIBRARIES)
    target_include_directories(${target} PUBLIC ${root})
    if(L_WIDGETS)
      target_precompile_headers(${target} PRIVATE ${vellory_pch_headers} <QApplication> <QWidget>)
    else()
      target_precompile_headers(${target} PRIVATE ${vellory_pch_headers})
    endif()
  endif()
  set_target_properties(${target} PROPERTIES VELLORY_LAYER_FOLDER ${folder})
  vellory_layer_sources(${target} ${L_SOURCES})
endfunction()

# vellory_layer_sources(<target> <files...>): more sources of the library, its headers published.
function(vellory_layer_sources target)
  get_target_property(folder ${target} VELLORY_LAYER_FOLDER)
  get_target_property(type ${target} TYPE)
  set(root ${PROJECT_BINARY_DIR}/layers/${target})
  foreach(source ${ARGN})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder})
    if(source MATCHES "\\.h$")
      cmake_path(GET source FILENAME name)
      file(CREATE_LINK ${source} ${root}/${folder}/${name} SYMBOLIC)
    endif()
    # (The headers of a library of headers only are not sources of anything.)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_sources(${target} PRIVATE ${source})
    endif()
  endforeach()
endfunction()

# vellory_link_whole(<target> <libraries...>): every object of each of the layers' archives
# linked into the target, whether or not the target itself uses it (for what a module loaded
# later takes from it, or what it passes on to one), and relinked when one changes.
function(vellory_link_whole target)
  set(archives)
  foreach(library ${ARGN})
    list(APPEND archives $<TARGET_FILE:${library}>)
  endforeach()
  target_link_options(${target} PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  add_dependencies(${target} ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${archives})
endfunction()

# vellory_module_entry(<module> <source> <libraries...>): the module <module> (lib<module>.so)
# whose one source of its own, its entry point, is compiled with the usage requirements of
# <libraries...> but links none of them.
function(vellory_module_entry module source)
  add_library(${module}_entry OBJECT ${source})
  target_link_libraries(${module}_entry PRIVATE ${ARGN})
  set_target_properties(${module}_entry PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(${module} MODULE $<TARGET_OBJECTS:${module}_entry>)
endfunction()
