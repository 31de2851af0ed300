# The Debian packages, made by CPack from the install rules (cmake/install.cmake, serve/
# and gimp/), one package per group of components, split as Debian splits a program from
# its service and its plug-ins, so that a server pulls no GTK or GIMP:
#   subject-worker              runtime: subject-cut, the worker and its runtime in
#                               /usr/lib/subject-worker/, the man page, the licences
#   subject-serve               serve: subject-serve, its man page, its systemd unit (not
#                               enabled), its user and token (packaging/serve/)
#   gimp-plugin-subject-worker  gimp: the GIMP plug-in
#   libsubject-worker-dev       dev: the client and video libraries, headers, CMake package
# scripts/package configures and runs this; the packages' own files (copyright,
# changelog, the unit) are installed for them only, not by a plain `cmake --install`.

# The Maintainer field: the project's name, and the address of whoever builds and hands
# the packages out, which no source file can know. It defaults to the address that
# Debian's packaging tools use (DEBEMAIL, else EMAIL, at the first configure); without
# one, CPack stops (cpack_checks.cmake). docs/packages.md says how to set it.
set(SW_PACKAGE_MAINTAINER_NAME "subject-worker developers"
    CACHE STRING "Maintainer name of the Debian packages")
set(sw_contact "$ENV{DEBEMAIL}")
if(sw_contact STREQUAL "")
  set(sw_contact "$ENV{EMAIL}")
endif()
if(sw_contact MATCHES "<([^<>]*)>")  # "Name <address>", as DEBEMAIL may be
  set(sw_contact "${CMAKE_MATCH_1}")
endif()
set(SW_PACKAGE_CONTACT "${sw_contact}"
    CACHE STRING "Contact address in the Maintainer field of the Debian packages")
set(SW_DEB_MAINTAINER "${SW_PACKAGE_MAINTAINER_NAME} <${SW_PACKAGE_CONTACT}>")

# The packages' version: the project's, then the Debian release they are built on
# (0.1.0+deb12, 0.1.0+deb13), as Debian tells apart the builds of one version for two
# releases. The packages depend on their release's libraries and GIMP, so an upgrade
# from Debian 12 to 13 has to see the Debian 13 build as the newer one and put it in
# place of the Debian 12 build, which an equal version would leave installed. On a
# system that is not a numbered Debian release the version is the project's alone.
set(sw_deb_version "${PROJECT_VERSION}")
set(sw_deb_release 0)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release sw_os_id REGEX "^ID=")
  file(STRINGS /etc/os-release sw_os_version REGEX "^VERSION_ID=")
  if(sw_os_id STREQUAL "ID=debian" AND sw_os_version MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
    set(sw_deb_release ${CMAKE_MATCH_1})
    string(APPEND sw_deb_version "+deb${sw_deb_release}")
  endif()
endif()

# Every package carries its own copyright file and changelog, in the folder named after
# the package, as Debian wants. The changelog, signed by the maintainer, is compressed
# without a name or time stamp; its latest entry carries the packages' version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/packaging/changelog")
file(READ "${PROJECT_SOURCE_DIR}/packaging/changelog" sw_changelog)
string(REGEX REPLACE "^subject-worker \\([^)]+\\)" "subject-worker (${sw_deb_version})"
       sw_changelog "${sw_changelog}")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog" CONTENT "${sw_changelog}"
     @ONLY)
set(sw_deb_changelog "${PROJECT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${sw_deb_changelog}"
  COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/packaging/changelog" > "${sw_deb_changelog}"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog" VERBATIM)
add_custom_target(sw_deb_changelog ALL DEPENDS "${sw_deb_changelog}")
set(sw_deb_packages "runtime|subject-worker" "serve|subject-serve" "dev|libsubject-worker-dev")
if(TARGET subject-worker-gimp)
  list(APPEND sw_deb_packages "gimp|gimp-plugin-subject-worker")
endif()
foreach(pair IN LISTS sw_deb_packages)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${sw_deb_changelog}"
    DESTINATION "share/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME subject-worker)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${sw_deb_version}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Anything installed without a component goes with the programs.
set(CPACK_COMPONENTS_ALL runtime Unspecified serve dev)
set(CPACK_COMPONENT_RUNTIME_GROUP main)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP main)
set(CPACK_COMPONENT_SERVE_GROUP serve)
set(CPACK_COMPONENT_DEV_GROUP dev)
if(TARGET subject-worker-gimp)
  list(APPEND CPACK_COMPONENTS_ALL gimp)
  set(CPACK_COMPONENT_GIMP_GROUP gimp)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SW_DEB_MAINTAINER}")
set(CPACK_SW_PACKAGE_CONTACT "${SW_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies come from the binaries (dpkg-shlibdeps). The ONNX Runtime library is
# the worker's own, found through its RUNPATH in the package's private folder: that
# folder is searched as private, so it is not looked up among Debian's packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${SW_PRIVATE_DIR}")

set(sw_deb_about
  "It cuts the subject out of photos into PNGs with a transparent background,
and turns video frames into masks, with a segmentation model that is built
into a small worker process. Everything runs on this computer: nothing is
downloaded at run time.")
# The worker's ONNX Runtime: its own copy (Debian 12 has none), or Debian's (Debian 13,
# a dependency that dpkg-shlibdeps finds).
if(SW_SYSTEM_ONNXRUNTIME)
  set(sw_deb_runtime "")
else()
  set(sw_deb_runtime ", with the ONNX Runtime
library that the worker uses")
endif()
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME subject-worker)
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION graphics)
set(sw_deb_main_about "cut the subject out of photos and video frames
${sw_deb_about}
.
This package has subject-cut, a command that cuts out photos, folders of
photos and videos, and the worker that it starts${sw_deb_runtime}. The HTTP
service is in subject-serve, the GIMP plug-in in gimp-plugin-subject-worker.")
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS "subject-serve, gimp-plugin-subject-worker")
set(CPACK_DEBIAN_MAIN_DESCRIPTION "${sw_deb_main_about}")
# Lintian's word on our copy of the ONNX Runtime library, which is kept (see the file).
if(NOT SW_SYSTEM_ONNXRUNTIME)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
    DESTINATION share/lintian/overrides RENAME subject-worker
    COMPONENT runtime EXCLUDE_FROM_ALL)
endif()

# subject-serve as a system service: its own user, made by adduser in postinst as
# Debian 12 packages make theirs, and kept on purge as Debian keeps them (files it owned
# may outlive the package); a token made once in /etc/subject-serve/; a systemd unit
# that stays off until the administrator enables it, with dh_installsystemd's
# --no-enable --no-start steps written out (packaging/serve/).
set(CPACK_DEBIAN_SERVE_PACKAGE_NAME subject-serve)
set(CPACK_DEBIAN_SERVE_PACKAGE_SECTION web)
set(CPACK_DEBIAN_SERVE_PACKAGE_DEPENDS
  "subject-worker (= ${sw_deb_version}), adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_SERVE_DESCRIPTION "cut the subject out of photos over HTTP
${sw_deb_about}
.
This package has subject-serve, which runs a pool of workers behind HTTP,
with a web page where a person drops photos and downloads their cut-outs,
and its systemd unit. The service is off until it is enabled
(systemctl enable --now subject-serve); it then listens on 127.0.0.1:7000
as its own user, with the token in /etc/subject-serve/token.")
set(CPACK_DEBIAN_SERVE_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/serve/postinst"
  "${PROJECT_SOURCE_DIR}/packaging/serve/prerm"
  "${PROJECT_SOURCE_DIR}/packaging/serve/postrm")
# Where Debian looks for a package's units (lintian takes /usr/lib or /lib on Debian 12).
install(FILES "${PROJECT_SOURCE_DIR}/packaging/serve/subject-serve.service"
  DESTINATION lib/systemd/system COMPONENT serve EXCLUDE_FROM_ALL)

if(TARGET subject-worker-gimp)
  # The plug-in loads system libraries only: no RUNPATH into GIMP's plug-in folder.
  set_target_properties(subject-worker-gimp PROPERTIES INSTALL_RPATH "")
  # GIMP's own plug-ins are gimp-plugin-NAME; libgimp comes from the plug-in's binary
  # (dpkg-shlibdeps), GIMP itself is named here.
  if(SW_LIBGIMP_VERSION VERSION_LESS 3)
    set(sw_gimp_version 2.10)
    set(sw_gimp_menus "adds a layer mask of the subject, and Select > Subject
selects it.")
  else()
    set(sw_gimp_version 3.0)
    set(sw_gimp_menus "adds a layer mask of the subject to each selected layer, and
Select > Subject selects it.")
  endif()
  set(CPACK_DEBIAN_GIMP_PACKAGE_NAME gimp-plugin-subject-worker)
  set(CPACK_DEBIAN_GIMP_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS
    "subject-worker (= ${sw_deb_version}), gimp (>= ${sw_gimp_version})")
  set(CPACK_DEBIAN_GIMP_PACKAGE_ENHANCES gimp)
  set(CPACK_DEBIAN_GIMP_DESCRIPTION "GIMP plug-in that cuts the subject out of a layer
${sw_deb_about}
.
This package has the plug-in for GIMP ${sw_gimp_version}. Layer > Transparency >
Cut Out Subject ${sw_gimp_menus}")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsubject-worker-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "subject-worker (= ${sw_deb_version})")
# The video library's users build with FFmpeg's and OpenCV's development files
# (find_package's video component); the client library needs nothing more.
# pkg-config itself: since Debian 13 the package is pkgconf (pkg-config is left as an
# empty package that pulls it).
if(sw_deb_release GREATER_EQUAL 13)
  set(sw_deb_pkg_config pkgconf)
else()
  set(sw_deb_pkg_config pkg-config)
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS
  "${sw_deb_pkg_config}, libavformat-dev, libavcodec-dev, libswscale-dev, libavutil-dev, libopencv-imgproc-dev, libopencv-video-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "C++ client of subject-worker - development files
${sw_deb_about}
.
This package has what a C++ program needs to start and drive the worker:
the client library, the video library, their headers and their CMake
package, for find_package(SubjectWorker).")

# At packaging time: the changelog must have an entry for this version.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack_checks.cmake")
set(CPACK_SW_DEB_CHANGELOG "${PROJECT_SOURCE_DIR}/packaging/changelog")
include(CPack)
