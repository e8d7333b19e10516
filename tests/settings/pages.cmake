find_package(Qt6 REQUIRED COMPONENTS Test)
vellory_add_test(pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp GUI LIBS Qt6::Test)

# Shows one page of the options sheet and writes what the X server draws of it to a PNG;
# scripts/screenshot-options runs it under Xvfb.
add_executable(options_preview ${CMAKE_CURRENT_LIST_DIR}/optionspreview.cpp)
target_link_libraries(options_preview PRIVATE vellory_gui)
# The Mail page's IMAP account against a real Dovecot and a private Secret Service.
vellory_add_test(mailpage_imap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailpage_imap_test.cpp GUI PROCESS_PER_CASE
  LIBS Qt6::Test vellory_imaptest)
