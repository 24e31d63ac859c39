# The program's configuration record and permission set (config/*.cpp) and its
# deployment settings. Included from src/CMakeLists.txt after qavo_host exists.
#
# Deployment settings (cache variables):
#   QAVO_IDENTIFIER        reverse-domain identifier; names the app data folder
#   QAVO_UPDATE_ENDPOINT   update manifest address template ({{target}} etc.)
#   QAVO_UPDATE_PUBKEY     base64 of the minisign public-key file that every
#                          update package must verify against. Required: a
#                          release build without it fails to configure.
#   QAVO_DEV_UPDATE_KEY    ON: when QAVO_UPDATE_PUBKEY is empty, make a local
#                          development key pair under the build folder (for
#                          `make run`). Test builds always do this.

set(QAVO_IDENTIFIER "app.qavo.qavoly" CACHE STRING "Reverse-domain identifier of the program")
if(QAVO_TEST_BUILD)
  set(QAVO_UPDATE_ENDPOINT_DEFAULT "https://127.0.0.1:38443/releases/manifests/{{target}}/latest.json")
else()
  set(QAVO_UPDATE_ENDPOINT_DEFAULT "https://updates.qavo.app/releases/manifests/{{target}}/latest.json")
endif()
set(QAVO_UPDATE_ENDPOINT "${QAVO_UPDATE_ENDPOINT_DEFAULT}" CACHE STRING "Update manifest address template")
set(QAVO_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file of update packages")
option(QAVO_DEV_UPDATE_KEY "Make a local development update key when no public key is set" OFF)

set(QAVO_EFFECTIVE_UPDATE_PUBKEY "${QAVO_UPDATE_PUBKEY}")
if(QAVO_EFFECTIVE_UPDATE_PUBKEY STREQUAL "" AND (QAVO_TEST_BUILD OR QAVO_DEV_UPDATE_KEY))
  # A key pair made here, for this build folder only; its secret key never
  # leaves the build tree (tests sign their packages with it).
  find_program(QAVO_MINISIGN minisign REQUIRED)
  set(QAVO_LOCAL_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/update-key")
  set(QAVO_LOCAL_UPDATE_PUBLIC_KEY "${QAVO_LOCAL_UPDATE_KEY_DIR}/update.pub")
  set(QAVO_LOCAL_UPDATE_SECRET_KEY "${QAVO_LOCAL_UPDATE_KEY_DIR}/update.key")
  if(NOT EXISTS "${QAVO_LOCAL_UPDATE_PUBLIC_KEY}")
    file(MAKE_DIRECTORY "${QAVO_LOCAL_UPDATE_KEY_DIR}")
    execute_process(
      COMMAND "${QAVO_MINISIGN}" -G -W -p "${QAVO_LOCAL_UPDATE_PUBLIC_KEY}" -s "${QAVO_LOCAL_UPDATE_SECRET_KEY}"
      RESULT_VARIABLE QAVO_MINISIGN_RESULT OUTPUT_QUIET ERROR_QUIET)
    if(NOT QAVO_MINISIGN_RESULT EQUAL 0)
      message(FATAL_ERROR "minisign could not make the local update key pair")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${QAVO_LOCAL_UPDATE_PUBLIC_KEY}"
    OUTPUT_VARIABLE QAVO_EFFECTIVE_UPDATE_PUBKEY OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# Only test builds learn where the local secret key lies.
set(QAVO_TEST_UPDATE_SECRET_KEY "")
if(QAVO_TEST_BUILD AND DEFINED QAVO_LOCAL_UPDATE_SECRET_KEY)
  set(QAVO_TEST_UPDATE_SECRET_KEY "${QAVO_LOCAL_UPDATE_SECRET_KEY}")
endif()
if(QAVO_EFFECTIVE_UPDATE_PUBKEY STREQUAL "")
  message(FATAL_ERROR "QAVO_UPDATE_PUBKEY is not set: give the base64 text of the minisign public-key "
    "file that update packages are signed for (-DQAVO_UPDATE_PUBKEY=...), or -DQAVO_DEV_UPDATE_KEY=ON "
    "for a local development key.")
endif()
if(NOT QAVO_EFFECTIVE_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "QAVO_UPDATE_PUBKEY is not base64 text")
endif()
if(NOT QAVO_UPDATE_ENDPOINT MATCHES "^https://")
  message(FATAL_ERROR "QAVO_UPDATE_ENDPOINT must be an https address")
endif()

# The page's origin and the IPC scheme come from the one contract file the page
# bridge reads too.
file(READ "${CMAKE_CURRENT_LIST_DIR}/ipc.json" QAVO_CONFIG_IPC_JSON)
string(JSON QAVO_CONFIG_PAGE_SCHEME GET "${QAVO_CONFIG_IPC_JSON}" pageScheme)
string(JSON QAVO_CONFIG_PAGE_HOST GET "${QAVO_CONFIG_IPC_JSON}" pageHost)
string(JSON QAVO_CONFIG_IPC_SCHEME GET "${QAVO_CONFIG_IPC_JSON}" ipcScheme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ipc.json")

configure_file("${CMAKE_CURRENT_LIST_DIR}/deployment.h.in"
  "${CMAKE_BINARY_DIR}/generated/config/deployment.h" @ONLY)

# The window icon: the packaging's 32-pixel image when there is one, else the
# application mark of the front end, drawn into RGBA when the program is built.
set(QAVO_WINDOW_ICON_SOURCE "${CMAKE_SOURCE_DIR}/icons/32x32.png")
if(NOT EXISTS "${QAVO_WINDOW_ICON_SOURCE}")
  file(GLOB QAVO_WINDOW_ICON_CANDIDATES "${CMAKE_SOURCE_DIR}/frontend/static/img/*-icon-*.svg")
  list(SORT QAVO_WINDOW_ICON_CANDIDATES)
  list(POP_BACK QAVO_WINDOW_ICON_CANDIDATES QAVO_WINDOW_ICON_SOURCE)
endif()
set(QAVO_WINDOW_ICON_CPP "${CMAKE_BINARY_DIR}/generated/config/window_icon_data.cpp")
add_executable(window_icon_raster "${CMAKE_CURRENT_LIST_DIR}/window_icon_raster.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/window_icon.cpp")
target_include_directories(window_icon_raster PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(window_icon_raster PRIVATE PkgConfig::QAVO_GTK)
if(QAVO_WINDOW_ICON_SOURCE AND EXISTS "${QAVO_WINDOW_ICON_SOURCE}")
  add_custom_command(OUTPUT "${QAVO_WINDOW_ICON_CPP}"
    COMMAND window_icon_raster "${QAVO_WINDOW_ICON_SOURCE}" "${QAVO_WINDOW_ICON_CPP}"
    DEPENDS window_icon_raster "${QAVO_WINDOW_ICON_SOURCE}"
    COMMENT "Drawing the window icon"
    VERBATIM)
else()
  file(WRITE "${QAVO_WINDOW_ICON_CPP}" [[
// No window icon image in this build.
#include <cstdint>
namespace qavo::config {
extern const std::uint32_t kWindowIconSide;
extern const unsigned char kWindowIconRgba[];
const std::uint32_t kWindowIconSide = 0;
const unsigned char kWindowIconRgba[] = {0};
}  // namespace qavo::config
]])
endif()

file(GLOB QAVO_CONFIG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
list(REMOVE_ITEM QAVO_CONFIG_SOURCES "${CMAKE_CURRENT_LIST_DIR}/window_icon_raster.cpp")
target_sources(qavo_host PRIVATE ${QAVO_CONFIG_SOURCES} "${QAVO_WINDOW_ICON_CPP}")
target_include_directories(qavo_host PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
if(QAVO_AUTOMATION)
  target_compile_definitions(qavo_host PUBLIC QAVO_AUTOMATION=1)
endif()
if(QAVO_TEST_BUILD)
  target_compile_definitions(qavo_host PUBLIC QAVO_TEST_BUILD=1)
endif()
