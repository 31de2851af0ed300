# The Debian packages, made by CPack from the install rules (cmake/install.cmake and the
# plug-in's own), one package per group of components:
#   subject-worker         runtime (+ the plug-in): subject-cut, the worker and its
#                          runtime in /usr/lib/subject-worker/, the GIMP plug-in, the
#                          man page and the licences
#   libsubject-worker-dev  dev: the client and video libraries, headers, CMake package
# scripts/package configures and runs this; the packages' own files (copyright,
# changelog) are installed for them only, not by a plain `cmake --install`.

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

# Both packages carry their own copyright file and changelog, in the folder named after
# the package, as Debian wants. The changelog, signed by the maintainer, is compressed
# without a name or time stamp.
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog"
               "${PROJECT_BINARY_DIR}/packaging/changelog"
               @ONLY)
set(sw_deb_changelog "${PROJECT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${sw_deb_changelog}"
  COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/packaging/changelog" > "${sw_deb_changelog}"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog" VERBATIM)
add_custom_target(sw_deb_changelog ALL DEPENDS "${sw_deb_changelog}")
foreach(pair "runtime|subject-worker" "dev|libsubject-worker-dev")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${sw_deb_changelog}"
    DESTINATION "share/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME subject-worker)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Anything installed without a component goes with the programs.
set(CPACK_COMPONENTS_ALL runtime Unspecified dev)
set(CPACK_COMPONENT_RUNTIME_GROUP main)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP main)
set(CPACK_COMPONENT_DEV_GROUP dev)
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
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME subject-worker)
set(CPACK_DEBIAN_MAIN_PACKAGE_SECTION graphics)
set(sw_deb_main_about "cut the subject out of photos and video frames
${sw_deb_about}
.
This package has subject-cut, a command that cuts out photos, folders of
photos and videos, and the worker that it starts, with the ONNX Runtime
library that the worker uses.")
if(TARGET subject-worker-gimp)
  # The plug-in loads system libraries only: no RUNPATH into GIMP's plug-in folder.
  set_target_properties(subject-worker-gimp PROPERTIES INSTALL_RPATH "")
  string(APPEND sw_deb_main_about "
.
It also has a plug-in for GIMP 2.10: Layer > Transparency > Cut Out Subject
adds a layer mask of the subject, and Select > Subject selects it.")
  set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS gimp)
  set(CPACK_DEBIAN_MAIN_PACKAGE_ENHANCES gimp)
endif()
set(CPACK_DEBIAN_MAIN_DESCRIPTION "${sw_deb_main_about}")
# Lintian's word on the ONNX Runtime library, which is kept (see the file).
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME subject-worker
  COMPONENT runtime EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsubject-worker-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "subject-worker (= ${PROJECT_VERSION})")
# The video library's users build with FFmpeg's and OpenCV's development files
# (find_package's video component); the client library needs nothing more.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS
  "pkg-config, libavformat-dev, libavcodec-dev, libswscale-dev, libavutil-dev, libopencv-imgproc-dev, libopencv-video-dev")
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
