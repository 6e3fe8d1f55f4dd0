# The Linux bundle and the Debian package, defined once.
#
# A bundle is a folder holding what the program needs besides Debian's shared
# libraries:
#   brisel-node           the executable, stripped
#   brisel-node.desktop   its desktop entry (Exec=brisel-node)
#   brisel-node.png       its icon, 256 px
#   brisel-node-window.so the window (GTK and WebKitGTK), loaded only when
#                         shown; without it the program runs windowless
#   brisel-node.bundle    the marker (brisel-release bundle-marker): name,
#                         version and every file above; only a folder with it
#                         updates itself, and only while it holds nothing else
# A release package is a zip archive holding one bundle folder (see
# scripts/package). The running program puts its own entry, pointing at the
# bundle's executable, into the user's menu.
#
# The Debian package installs the same executable system-wide, without the
# bundle's desktop entry beside it (so it never updates itself; apt does):
#   /opt/brisel-node/brisel-node and its window module beside it,
#   /usr/bin/brisel-node (a link to it),
#   /usr/share/applications/brisel-node.desktop, and the icon in hicolor,
#   /lib/systemd/system/brisel-node.service, a system service run by a user of
#   its own (packaging/linux: the unit and the maintainer scripts that make the
#   user, stop and disable the service on removal, and forget both on purge).

set(BRISEL_BUNDLE_FILES brisel-node brisel-node.desktop brisel-node.png brisel-node.bundle)
# The release tool writes the desktop entry, the icon and the marker at build
# time, so it must run here: a cross build names a native one.
if(BRISEL_HOST_RELEASE_TOOL)
  set(release_tool ${BRISEL_HOST_RELEASE_TOOL})
  set(release_tool_target ${BRISEL_HOST_RELEASE_TOOL})
else()
  set(release_tool $<TARGET_FILE:brisel-release>)
  set(release_tool_target brisel-release)
endif()
if(TARGET brisel_window_gtk)
  list(APPEND BRISEL_BUNDLE_FILES brisel-node-window.so)
  set(bundle_window_commands
      COMMAND ${CMAKE_STRIP} --strip-unneeded -o <DIR>/brisel-node-window.so
              $<TARGET_FILE:brisel_window_gtk>)
  set(bundle_window_target brisel_window_gtk)
endif()

# brisel_bundle(NAME EXECUTABLE <target> DIR <folder> [VERSION <v>]): the
# custom target NAME assembles the bundle of the executable target in DIR;
# VERSION (default BRISEL_VERSION) is what the executable answers to
# --version, recorded in the marker.
function(brisel_bundle name)
  cmake_parse_arguments(B "ALL" "EXECUTABLE;DIR;VERSION" "" ${ARGN})
  if(NOT B_VERSION)
    set(B_VERSION ${BRISEL_VERSION})
  endif()
  set(outputs)
  foreach(f ${BRISEL_BUNDLE_FILES})
    list(APPEND outputs ${B_DIR}/${f})
  endforeach()
  string(REPLACE "<DIR>" "${B_DIR}" window_commands "${bundle_window_commands}")
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${B_DIR}
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${B_DIR}/brisel-node $<TARGET_FILE:${B_EXECUTABLE}>
    ${window_commands}
    COMMAND ${release_tool} bundle-files --exec=brisel-node
            --entry=${B_DIR}/brisel-node.desktop --icon=${B_DIR}/brisel-node.png
    COMMAND ${release_tool} bundle-marker --version=${B_VERSION} --dir=${B_DIR}
    DEPENDS ${B_EXECUTABLE} ${release_tool_target} ${bundle_window_target}
    COMMENT "Assembling the bundle ${B_DIR}")
  if(B_ALL)
    add_custom_target(${name} ALL DEPENDS ${outputs})
  else()
    add_custom_target(${name} DEPENDS ${outputs})
  endif()
endfunction()

set(BRISEL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle/brisel-node)
brisel_bundle(bundle ALL EXECUTABLE brisel-node DIR ${BRISEL_BUNDLE_DIR})

# ---- The Debian package (cpack -G DEB, or scripts/package) ----
set(system_dir ${CMAKE_BINARY_DIR}/package-files)
add_custom_command(
  OUTPUT ${system_dir}/brisel-node.desktop ${system_dir}/bin/brisel-node
  COMMAND ${CMAKE_COMMAND} -E make_directory ${system_dir}/bin
  COMMAND ${release_tool} bundle-files --exec=/opt/brisel-node/brisel-node
          --entry=${system_dir}/brisel-node.desktop --icon=${system_dir}/brisel-node.png
  COMMAND ${CMAKE_COMMAND} -E create_symlink /opt/brisel-node/brisel-node
          ${system_dir}/bin/brisel-node
  DEPENDS ${release_tool_target})
add_custom_target(package-files ALL DEPENDS ${system_dir}/brisel-node.desktop
                                           ${system_dir}/bin/brisel-node)

# Paths are relative to the package's root ("/").
install(PROGRAMS ${BRISEL_BUNDLE_DIR}/brisel-node DESTINATION opt/brisel-node)
if(TARGET brisel_window_gtk)
  install(FILES ${BRISEL_BUNDLE_DIR}/brisel-node-window.so DESTINATION opt/brisel-node)
endif()
install(FILES ${system_dir}/bin/brisel-node DESTINATION usr/bin)
install(FILES ${system_dir}/brisel-node.desktop DESTINATION usr/share/applications)
install(FILES ${system_dir}/brisel-node.png DESTINATION usr/share/icons/hicolor/256x256/apps)
set(BRISEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
# Debian 12 keeps the units of its packages in /lib/systemd/system.
install(FILES ${BRISEL_PACKAGING_DIR}/brisel-node.service DESTINATION lib/systemd/system)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/prometheus/ DESTINATION usr/share/doc/brisel-node/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisel-node)
set(CPACK_PACKAGE_VERSION ${BRISEL_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Brisel Node: share part of your internet connection with the Brisel network")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps one authenticated session to the Brisel hub and relays the connections it asks for to public addresses only, with a control page on a loopback address. The package installs the program system-wide; apt updates it.")
set(CPACK_PACKAGE_CONTACT "Brisel <support@${BRISEL_SERVICE_HOST}>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The architecture of the machine the build is for (dpkg's own would name the
# build machine's in a cross build).
if(BRISEL_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRISEL_DEB_ARCH})
endif()
# The shared libraries' packages, as dpkg-shlibdeps finds them in the
# executable, and the programs it starts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd: the maintainer scripts make and remove the service's user.
# xdg-utils: the window's links and a second start open pages in the
# desktop's browser. A build without the window is for machines without a
# desktop, where xdg-utils would only pull in X11 tools: there the opener is
# only suggested (without it, opening a page fails quietly, as on any
# machine without a browser).
if(BRISEL_WINDOW)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, passwd")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${BRISEL_PACKAGING_DIR}/postinst ${BRISEL_PACKAGING_DIR}/prerm ${BRISEL_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
