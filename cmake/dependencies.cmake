# Every library the build uses, with the oldest version it is known to work with (the versions
# of Debian 12). Included once from the top-level CMakeLists.txt before any folder is added, so a
# missing package stops the configuration at once and each folder only names its targets.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The program's core: Qt, coroutines over Qt, JSON, OpenSSL, Brotli, libsodium, libcups and the
# credential store.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network Concurrent Gui)
find_package(QCoro6 0.8 REQUIRED COMPONENTS Core Network)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec>=1.0.9)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium>=1.0.18)
find_package(Cups 2.4 REQUIRED)
find_package(Qt6Keychain 0.13 REQUIRED)

# The desktop shell: the window, the web engine and its channel to the page.
if(TEMBRA_GUI)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
  find_package(Python3 COMPONENTS Interpreter)
endif()

# The tests and benchmarks: GoogleTest, cpp-httplib for the fake service, and for the tests of
# the real program a WebSocket client (DevTools), Xlib (the tray on a virtual display), D-Bus
# (locking and unlocking the test's keyring) and Python.
if(TEMBRA_TESTS)
  find_package(GTest 1.12 REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib>=0.11)
  if(TEMBRA_GUI)
    find_package(Qt6 6.4 REQUIRED COMPONENTS WebSockets DBus)
    find_package(X11 REQUIRED)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
  endif()
endif()
