# The private system bus with a mocked login manager.
add_library(testing_dbus STATIC ${CMAKE_CURRENT_LIST_DIR}/dbus_fixture.cpp)
target_include_directories(testing_dbus PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(testing_dbus PUBLIC testing_support PkgConfig::SDBUSCPP Threads::Threads)
