# Read by cpack before it packages: the Debian changelog's latest entry must be the
# version being packaged, so that a new project(VERSION) gets an entry of its own, and
# the Maintainer field needs a contact address.
if(NOT CPACK_SW_PACKAGE_CONTACT MATCHES "^[^@<> ]+@[^@<> ]+$")
  message(FATAL_ERROR "The packages' Maintainer field needs the address of whoever hands "
    "them out, and SW_PACKAGE_CONTACT is '${CPACK_SW_PACKAGE_CONTACT}': set DEBEMAIL, or "
    "run scripts/package --contact ADDRESS (cmake -DSW_PACKAGE_CONTACT=ADDRESS)")
endif()
file(STRINGS "${CPACK_SW_DEB_CHANGELOG}" sw_first_line LIMIT_COUNT 1)
if(NOT sw_first_line MATCHES "^subject-worker \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CPACK_SW_DEB_CHANGELOG}: the first line is not a changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "${CPACK_SW_DEB_CHANGELOG}: the latest entry is ${CMAKE_MATCH_1}, "
    "but the version being packaged is ${CPACK_PACKAGE_VERSION}: add an entry for it")
endif()
