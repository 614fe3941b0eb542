find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# Debian's default Boost is 1.74; Beast and Asio are taken from 1.81.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)

pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
  xcb xcb-shm xcb-randr xcb-xfixes xcb-xtest xcb-xinput xcb-screensaver xcb-damage)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 x11-xcb)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

if(RC_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(RC_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
