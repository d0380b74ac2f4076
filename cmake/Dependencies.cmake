# The libraries the folders link, found once. Each folder's library in src/CMakeLists.txt
# links the ones it uses; a library that a new folder needs is found here and linked there.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The credential store loads libsecret when it is first used (dlopen): it compiles against its
# headers and links only the loader.
add_library(sorv_libsecret_headers INTERFACE)
target_include_directories(sorv_libsecret_headers INTERFACE ${LIBSECRET_INCLUDE_DIRS})
target_link_libraries(sorv_libsecret_headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Decoding the embedded page assets (Brotli streams).
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# FLAC encoding of takes; PulseAudio capture (only src/platform/linux includes its headers).
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Meeting export: DOCX packages (ZIP with deflate) and PDF files (libHaru, no pkg-config file).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_path(HPDF_INCLUDE_DIR hpdf.h REQUIRED)
find_library(HPDF_LIBRARY hpdf REQUIRED)
add_library(sorv_hpdf INTERFACE)
target_include_directories(sorv_hpdf INTERFACE ${HPDF_INCLUDE_DIR})
target_link_libraries(sorv_hpdf INTERFACE ${HPDF_LIBRARY})

# The `sorvanel` command sets SORV_CONSOLE_LINK on itself: its start has to cost little more
# than the C library's, so it loads libcurl and OpenSSL on first use (src/curl_on_first_use.cpp,
# src/openssl_on_first_use.cpp) and links fmt, spdlog, ICU, SQLite and the C++ runtime
# statically (sorv_console_deps), which leaves the dynamic loader almost no symbol to look up.
# Every other program links the shared libraries. Under the sanitizers, whose runtimes replace
# the C++ allocation functions, the command links the shared libraries too.
set(SORV_CONSOLE_LINK "$<BOOL:$<TARGET_PROPERTY:SORV_CONSOLE_LINK>>")
find_library(SORV_SQLITE_STATIC NAMES libsqlite3.a REQUIRED)
find_library(SORV_ICUUC_STATIC NAMES libicuuc.a REQUIRED)
find_library(SORV_ICUI18N_STATIC NAMES libicui18n.a REQUIRED)
find_library(SORV_ICUDATA_STATIC NAMES libicudata.a REQUIRED)
if(SORV_SANITIZE OR SORV_TSAN)
  add_library(sorv_console_deps INTERFACE)
  target_link_libraries(sorv_console_deps INTERFACE
    fmt::fmt spdlog::spdlog ICU::uc ICU::i18n ICU::data SQLite::SQLite3)
else()
  add_library(sorv_console_deps STATIC ${CMAKE_SOURCE_DIR}/src/fmt_spdlog_built_in.cpp)
  target_compile_definitions(sorv_console_deps PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  target_link_libraries(sorv_console_deps PUBLIC
    ${SORV_ICUI18N_STATIC} ${SORV_ICUUC_STATIC} ${SORV_ICUDATA_STATIC} ${SORV_SQLITE_STATIC}
    Threads::Threads ${CMAKE_DL_LIBS} m)
endif()

# SQLite and libcurl, for the folders that call them.
add_library(sorv_sqlite INTERFACE)
target_link_libraries(sorv_sqlite INTERFACE "$<IF:${SORV_CONSOLE_LINK},sorv_console_deps,SQLite::SQLite3>")
add_library(sorv_curl INTERFACE)
target_link_libraries(sorv_curl INTERFACE "$<$<NOT:${SORV_CONSOLE_LINK}>:CURL::libcurl>")
target_include_directories(sorv_curl INTERFACE ${CURL_INCLUDE_DIRS})

# What nearly every folder uses: JSON, formatting and logging, Asio, ICU, OpenSSL.
add_library(sorv_base_deps INTERFACE)
target_compile_definitions(sorv_base_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
target_link_libraries(sorv_base_deps INTERFACE
  Threads::Threads
  nlohmann_json::nlohmann_json
  "$<IF:${SORV_CONSOLE_LINK},sorv_console_deps,fmt::fmt;spdlog::spdlog;ICU::uc;ICU::i18n;ICU::data;OpenSSL::SSL;OpenSSL::Crypto>"
)

# The desktop stack (src/platform/linux/desktop only, linked by the desktop program alone): GTK
# windows hosting WebKitGTK web views, the tray icon through Ayatana AppIndicator, and X11 for
# focus timestamps; the X screen-saver extension tells how long the user has not touched
# keyboard or mouse; PulseAudio captures sound.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# Our module inside the pages' web process (src/platform/linux/desktop/web_extension/).
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XSS REQUIRED IMPORTED_TARGET xscrnsaver)
# The monitors of the screen (RandR 1.5 monitor list) for the bar windows.
pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET xrandr)
# Hotkeys: XInput 2 raw events for the keyboard and mouse hooks; XTest to send input.
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
# Text delivery: the owner-change events of the selections (XFixes), which program asks for a
# selection (X resource extension), the keysym of a character (xkbcommon, made for that
# mapping), and the focused element with the text before its caret (AT-SPI).
pkg_check_modules(XDELIVERY REQUIRED IMPORTED_TARGET xfixes xres xkbcommon)
# A see-through bar on a screen without a compositing manager: the X Shape extension.
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
add_library(sorv_desktop_deps INTERFACE)
target_link_libraries(sorv_desktop_deps INTERFACE
  PkgConfig::PULSE
  PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR PkgConfig::X11 PkgConfig::XSS PkgConfig::XRANDR
  PkgConfig::XI PkgConfig::XTST PkgConfig::XDELIVERY PkgConfig::XEXT PkgConfig::ATSPI)
