# What an installed Zelqa is made of, and the Debian package of it (scripts/package builds it with
# the `package` preset, whose prefix is /usr):
#   bin/zelqa                      the desktop application
#   libexec/zelqa/UTun             the tunnel helper, 0750; the package's install script gives it to
#                                  the zelqa group with its file capabilities (package/postinst)
#   /etc/zelqa/                    the resources folder: an example deployment.json (the
#                                  organisation's own, with its PKI files, goes in its place) and
#                                  the proxy auto-configuration script
#   share/applications, share/icons/hicolor   the desktop entry and its icon
#   lib/tmpfiles.d/zelqa.conf      the helper's state folder in /run, made at every boot
#   share/doc/zelqa/               copyright, and changelog.gz (the package's changes, newest first)

install(TARGETS zelqa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS UTun RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zelqa
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${CMAKE_SOURCE_DIR}/package/deployment.json ${CMAKE_SOURCE_DIR}/resources/sdp.js
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zelqa)
install(FILES ${CMAKE_SOURCE_DIR}/package/zelqa.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/package/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME zelqa.conf)

# Debian's places for the package's copyright and its changelog, compressed as its policy asks
# (gzip -9n: no name or time stamp in the archive, so each build makes the same bytes).
install(FILES ${CMAKE_SOURCE_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelqa)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/package/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/package/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(zelqa-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelqa)

# The icon at the theme's sizes, drawn from the product's mark by zelqa-icon.
set(zelqa_icon_sizes 48 64 128 256)
set(zelqa_icons)
foreach(size ${zelqa_icon_sizes})
  list(APPEND zelqa_icons ${CMAKE_BINARY_DIR}/icons/${size}x${size}/zelqa.png)
endforeach()
add_custom_command(OUTPUT ${zelqa_icons}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:zelqa-icon> ${CMAKE_BINARY_DIR}/icons
  DEPENDS zelqa-icon
  COMMENT "Drawing the desktop icon")
add_custom_target(zelqa-icons ALL DEPENDS ${zelqa_icons})
foreach(size ${zelqa_icon_sizes})
  install(FILES ${CMAKE_BINARY_DIR}/icons/${size}x${size}/zelqa.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelqa)
set(CPACK_PACKAGE_VENDOR Zelqa)
set(CPACK_PACKAGE_CONTACT "Zelqa maintainers <maintainers@zelqa.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "zero-trust access client for the desktop")
# Lines within Debian's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Zelqa signs the user in to the organisation's controller and\n\
carries the traffic for its internal applications through TLS tunnels to its\n\
gateways, by a local SOCKS5 server with a proxy auto-configuration file, by a\n\
TUN interface, or both.\n\
Members of the zelqa group may bring the tunnel up. The organisation's\n\
deployment.json and PKI files go in /etc/zelqa.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, found by dpkg-shlibdeps; then the programs they run: `ip` and
# `setcap` (the helper, the install script), the group tools, the font of the windows' Chinese
# text; the desktop's proxy setting (gsettings), resolved's per-link DNS (busctl) and the browser
# (xdg-open) where the desktop has them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, iproute2, libcap2-bin, fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, gsettings-desktop-schemas, systemd, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/package/postinst ${CMAKE_SOURCE_DIR}/package/prerm ${CMAKE_SOURCE_DIR}/package/postrm
  ${CMAKE_SOURCE_DIR}/package/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
include(CPack)
