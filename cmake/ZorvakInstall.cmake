# The suite's install layout (cmake --install, ./suite install PREFIX):
#
#   <prefix>/bin/                       zreg, zcertutil, zregsvr
#   <prefix>/<libdir>/                  the platform libraries (libwin_*.so) applications link
#   <prefix>/<libdir>/zorvak/           the install folder (CSPpath, InstallRoot, CommonRoot):
#                                       the providers and their companion libraries, the branding
#                                       libraries, the suite's programs, KindlerUnified/ next to
#                                       the browser host, and zorvak-register
#   <prefix>/include/zorvak/            the platform headers (win/...) and zorvak/csp/provider_name.h
#   <prefix>/<libdir>/cmake/Zorvak/     the CMake package (find_package(Zorvak))
#   <prefix>/<libdir>/pkgconfig/        zorvak.pc and one zorvak-<library>.pc per platform library
#   browser-host manifests for Chromium, Chrome and Firefox (ZORVAK_*_MANIFEST_DIR)
#
# The last step registers the suite on the machine with zorvak-register (the platform's machine,
# or the one ZORVAK_MACHINE_ROOT names); ZORVAK_REGISTER_ON_INSTALL=OFF, or a staged install
# (DESTDIR), leaves that to the package's own scripts.
include(GNUInstallDirs)

set(ZORVAK_INSTALL_FOLDER "${CMAKE_INSTALL_LIBDIR}/zorvak" CACHE STRING
    "Install folder of the providers and the suite's programs, relative to the prefix")
option(ZORVAK_REGISTER_ON_INSTALL "Register the providers and the install folder at the end of cmake --install" ON)
set(ZORVAK_CHROME_EXTENSION_ID "mkhlgofbejbnjocmhpjaclcjcmlncbdm" CACHE STRING
    "Id of the service's extension in Chromium and Chrome (32 letters a-p)")
set(ZORVAK_FIREFOX_EXTENSION_ID "vumo@zorvak.extension" CACHE STRING "Id of the service's extension in Firefox")
# Browsers read their machine-wide manifests from fixed folders. Empty (the default): those
# folders for the prefix /usr, the same folders below any other prefix.
set(ZORVAK_CHROMIUM_MANIFEST_DIR "" CACHE STRING "Folder of Chromium's machine-wide host manifests")
set(ZORVAK_CHROME_MANIFEST_DIR "" CACHE STRING "Folder of Chrome's machine-wide host manifests")
set(ZORVAK_FIREFOX_MANIFEST_DIR "" CACHE STRING "Folder of Firefox's machine-wide host manifests")
if(NOT ZORVAK_CHROME_EXTENSION_ID MATCHES "^[a-p]+$")
  message(FATAL_ERROR "ZORVAK_CHROME_EXTENSION_ID is not a Chrome extension id: ${ZORVAK_CHROME_EXTENSION_ID}")
endif()
if(NOT ZORVAK_FIREFOX_EXTENSION_ID MATCHES "^([A-Za-z0-9._+-]+@[A-Za-z0-9._-]+|{[0-9A-Fa-f-]+})$")
  message(FATAL_ERROR "ZORVAK_FIREFOX_EXTENSION_ID is not a Firefox extension id: ${ZORVAK_FIREFOX_EXTENSION_ID}")
endif()

# Relative paths between the folders, for RUNPATHs and relocatable scripts.
file(RELATIVE_PATH ZORVAK_REL_LIBDIR "/${ZORVAK_INSTALL_FOLDER}" "/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH ZORVAK_REL_BINDIR "/${ZORVAK_INSTALL_FOLDER}" "/${CMAKE_INSTALL_BINDIR}")
file(RELATIVE_PATH ZORVAK_REL_PREFIX "/${CMAKE_INSTALL_LIBDIR}/cmake/Zorvak" "/")
file(RELATIVE_PATH ZORVAK_REL_PREFIX_FROM_PKGCONFIG "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
if(ZORVAK_REL_LIBDIR STREQUAL "")
  set(ZORVAK_REL_LIBDIR ".")
endif()

# Installed files are linked with their final RUNPATH ($ORIGIN-relative, which also holds in the
# build folder, where everything sits in bin/), so installing never rewrites them: a signed
# library keeps its signature.
function(_zorvak_install_runpath target)
  foreach(_extra IN LISTS ARGN)
    list(APPEND _paths "\$ORIGIN/${_extra}")
  endforeach()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN;${_paths}")
endfunction()

# Configures cmake/install/<template>.in into <build>/install/<name> (@VARIABLES@ first, then
# generator expressions such as file names of targets).
function(_zorvak_install_file template name)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/install/${template}.in ${CMAKE_BINARY_DIR}/install/${name}.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/${name} INPUT ${CMAKE_BINARY_DIR}/install/${name}.in
       ${ARGN})
endfunction()

# ---- the platform libraries, their headers, the tools ------------------------------------------------
set(_platform_libraries)
foreach(_lib IN ITEMS win_base win_module_state win_registry win_kernel win_module win_session win_capi
                      win_crypt win_winscard win_ui win_net win_sspi win_pac_engine win_profile win_cabinet
                      win_com)
  if(TARGET ${_lib})
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      list(APPEND _platform_libraries ${_lib})
    endif()
  endif()
endforeach()
foreach(_lib IN LISTS _platform_libraries)
  _zorvak_install_runpath(${_lib})
  install(TARGETS ${_lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  get_target_property(_includes ${_lib} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(_dir IN LISTS _includes)
    if(EXISTS "${_dir}/win")
      install(DIRECTORY "${_dir}/win" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorvak FILES_MATCHING PATTERN "*.h")
    endif()
  endforeach()
endforeach()
if(EXISTS "${CMAKE_SOURCE_DIR}/zorvak_sc_csp1/provider/include/zorvak/csp/provider_name.h")
  install(FILES "${CMAKE_SOURCE_DIR}/zorvak_sc_csp1/provider/include/zorvak/csp/provider_name.h"
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorvak/zorvak/csp)
endif()
foreach(_tool IN ITEMS zreg zcertutil zregsvr)
  if(TARGET ${_tool})
    file(RELATIVE_PATH _to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    _zorvak_install_runpath(${_tool} ${_to_lib})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The system libraries programs load by their Windows names (winhttp.dll, jsproxy.dll,
# wscapi.dll): root's <libdir>/zorvak/system32, which the module loader searches on an installed
# machine instead of the user's own C:\Windows\System32.
foreach(_lib IN ITEMS winhttp jsproxy wscapi)
  if(TARGET ${_lib})
    _zorvak_install_runpath(${_lib} .. ../..)
    install(TARGETS ${_lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zorvak/system32)
  endif()
endforeach()
# The process their proxy-script engine runs each script in, next to them.
if(TARGET zorvak-pac-eval)
  _zorvak_install_runpath(zorvak-pac-eval .. ../..)
  install(TARGETS zorvak-pac-eval RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/zorvak/system32)
endif()

# ---- the install folder --------------------------------------------------------------------------------
# Libraries the programs load by name from their own folder (QuillbayCPLanguage.dll beside the
# control panel) are installed beside them.
foreach(_lib IN ITEMS zorvak_sc_csp1 zorsoftcsp stockLivery Harnik_Tesq_Harnik QEL_Module QELComWrapper vumo_operations
                      QuillbayCPLanguage)
  if(TARGET ${_lib})
    _zorvak_install_runpath(${_lib} ${ZORVAK_REL_LIBDIR})
    install(TARGETS ${_lib} LIBRARY DESTINATION ${ZORVAK_INSTALL_FOLDER})
  endif()
endforeach()
foreach(_program IN ITEMS vumo zorcertupdate zorcertupdate-autostart QuillbayControlPanel Rootdrop ZorSupportHelper Ledgerkin)
  if(TARGET ${_program})
    _zorvak_install_runpath(${_program} ${ZORVAK_REL_LIBDIR})
    install(TARGETS ${_program} RUNTIME DESTINATION ${ZORVAK_INSTALL_FOLDER})
  endif()
endforeach()
if(TARGET Kindler)
  _zorvak_install_runpath(Kindler .. ${ZORVAK_REL_LIBDIR}/..)
  install(TARGETS Kindler RUNTIME DESTINATION ${ZORVAK_INSTALL_FOLDER}/KindlerUnified)
endif()

set(ZORVAK_PROVIDER_FILE "")
set(ZORVAK_SOFTCSP_FILE "")
if(TARGET zorvak_sc_csp1)
  set(ZORVAK_PROVIDER_FILE "$<TARGET_FILE_NAME:zorvak_sc_csp1>")
endif()
if(TARGET zorsoftcsp)
  set(ZORVAK_SOFTCSP_FILE "$<TARGET_FILE_NAME:zorsoftcsp>")
endif()
_zorvak_install_file(zorvak-register zorvak-register FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/zorvak-register DESTINATION ${ZORVAK_INSTALL_FOLDER})

# ---- CMake package and pkg-config files -------------------------------------------------------------
set(ZORVAK_EXPORTED_LINK_OPTIONS "")
if(ZORVAK_SANITIZE)
  # Libraries built with the sanitizers need their run-time in the application too.
  set(ZORVAK_EXPORTED_LINK_OPTIONS "-fsanitize=address,undefined")
endif()
set(ZORVAK_EXPORTED_LIBRARIES "${_platform_libraries}")
string(REPLACE ";" " " ZORVAK_EXPORTED_LIBRARIES "${ZORVAK_EXPORTED_LIBRARIES}")
set(ZORVAK_EXPORTED_DEPENDENCIES "")
foreach(_lib IN LISTS _platform_libraries)
  get_target_property(_deps ${_lib} INTERFACE_LINK_LIBRARIES)
  set(_own_deps)
  foreach(_dep IN LISTS _deps)
    if(_dep IN_LIST _platform_libraries)
      list(APPEND _own_deps ${_dep})
    endif()
  endforeach()
  set(_requires "")
  if(_own_deps)
    list(TRANSFORM _own_deps PREPEND "Zorvak::" OUTPUT_VARIABLE _targets)
    string(REPLACE ";" " " _targets "${_targets}")
    string(APPEND ZORVAK_EXPORTED_DEPENDENCIES
      "  set_property(TARGET Zorvak::${_lib} PROPERTY INTERFACE_LINK_LIBRARIES ${_targets})\n")
    list(TRANSFORM _own_deps PREPEND "zorvak-" OUTPUT_VARIABLE _requires)
    string(REPLACE ";" " " _requires "${_requires}")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/install/pkgconfig/zorvak-${_lib}.pc
"prefix=\${pcfiledir}/${ZORVAK_REL_PREFIX_FROM_PKGCONFIG}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/zorvak

Name: zorvak-${_lib}
Description: Zorvak platform library ${_lib} (C++20)
Version: ${PROJECT_VERSION}
Requires: ${_requires}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l${_lib} ${ZORVAK_EXPORTED_LINK_OPTIONS}
")
endforeach()
set(_all_requires "${_platform_libraries}")
list(TRANSFORM _all_requires PREPEND "zorvak-")
string(REPLACE ";" " " _all_requires "${_all_requires}")
file(WRITE ${CMAKE_BINARY_DIR}/install/pkgconfig/zorvak.pc
"prefix=\${pcfiledir}/${ZORVAK_REL_PREFIX_FROM_PKGCONFIG}
providerfolder=\${prefix}/${ZORVAK_INSTALL_FOLDER}
providername=Zorvak SC Cryptographic Provider 1

Name: zorvak
Description: Zorvak platform libraries, all of them (C++20)
Version: ${PROJECT_VERSION}
Requires: ${_all_requires}
")
install(DIRECTORY ${CMAKE_BINARY_DIR}/install/pkgconfig/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        FILES_MATCHING PATTERN "*.pc")

include(CMakePackageConfigHelpers)
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/ZorvakConfig.cmake.in ${CMAKE_BINARY_DIR}/install/ZorvakConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/ZorvakConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/ZorvakConfig.cmake ${CMAKE_BINARY_DIR}/install/ZorvakConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorvak)

# ---- browser-host manifests and registration, run last ---------------------------------------------
# Both are scripts of cmake --install (cmake/install/*.cmake.in), configured here.
# The update agent starts with each desktop session: its autostart entry (/etc/xdg/autostart for
# the prefix /usr, <prefix>/etc/xdg/autostart otherwise) runs what the Run value names.
if(TARGET zorcertupdate-autostart)
  install(CODE "
    set(_root \"\${CMAKE_INSTALL_PREFIX}\")
    if(_root STREQUAL \"/usr\")
      set(_root \"\")
    endif()
    set(ZORCERTUPDATE_AUTOSTART \"\${CMAKE_INSTALL_PREFIX}/${ZORVAK_INSTALL_FOLDER}/zorcertupdate-autostart\")
    set(_entry \"\$ENV{DESTDIR}\${_root}/etc/xdg/autostart/zorcertupdate.desktop\")
    message(STATUS \"Installing: \${_entry}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/zorcertupdate/app/zorcertupdate.desktop.in\" \"\${_entry}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_entry}\")
  ")
endif()
if(TARGET vumo AND EXISTS ${CMAKE_SOURCE_DIR}/vumo/manifests/chromium.json.in)
  set(ZORVAK_MANIFEST_TEMPLATES ${CMAKE_SOURCE_DIR}/vumo/manifests)
  set(ZORVAK_HOST_FILE "$<TARGET_FILE_NAME:vumo>")
  _zorvak_install_file(install-manifests.cmake install-manifests.cmake)
  install(SCRIPT ${CMAKE_BINARY_DIR}/install/install-manifests.cmake)
endif()
if(ZORVAK_REGISTER_ON_INSTALL AND TARGET zregsvr AND TARGET zreg)
  _zorvak_install_file(register.cmake register.cmake)
  install(SCRIPT ${CMAKE_BINARY_DIR}/install/register.cmake)
endif()
