# Desktop session discovery: the shared system-bus connection, login-manager operations, X
# display discovery and the display-switch monitor.
rc_library(internal_commonutils_discovery
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/display_env.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/login_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_user.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_program.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display_switch_monitor.cpp
  DEPS internal_commonutils internal_commonutils_xauth internal_logger remotecontrol_sys_queue PkgConfig::SDBUSCPP
    Threads::Threads)

rc_test(login_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_manager_test.cpp
  DEPS internal_commonutils_discovery testing_dbus
  LABELS concurrency)

rc_test(display_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_discovery_test.cpp
  DEPS internal_commonutils_discovery testing_support)

rc_test(display_switch_monitor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_switch_monitor_test.cpp
  DEPS internal_commonutils_discovery testing_support testing_dbus
  LABELS concurrency)

foreach(t display_discovery_test display_switch_monitor_test)
  if(TARGET ${t})
    add_dependencies(${t} panelcheck)
    target_compile_definitions(${t} PRIVATE PANELCHECK_PATH="$<TARGET_FILE:panelcheck>")
  endif()
endforeach()
