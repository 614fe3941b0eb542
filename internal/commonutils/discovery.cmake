# Desktop session discovery: the shared system-bus connection, login-manager operations, X
# display discovery and the display-switch monitor.
rc_library(internal_commonutils_discovery
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display_env.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/login_manager.cpp
  DEPS internal_logger remotecontrol_sys_queue PkgConfig::SDBUSCPP Threads::Threads)

rc_test(login_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_manager_test.cpp
  DEPS internal_commonutils_discovery testing_dbus
  LABELS concurrency)
