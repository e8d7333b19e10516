vellory_add_test(screeningrules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screeningrules_test.cpp)
vellory_add_test(screenmessage_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/screenmessage_test.cpp)
vellory_add_test(scanpipeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanpipeline_test.cpp TIMEOUT 120)
vellory_add_test(jobpool_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jobpool_test.cpp)
