# Read by cpack before it packages: the Debian changelog's latest entry must be the
# version being packaged, so that a new project(VERSION) gets an entry of its own.
file(STRINGS "${CPACK_SW_DEB_CHANGELOG}" sw_first_line LIMIT_COUNT 1)
if(NOT sw_first_line MATCHES "^subject-worker \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CPACK_SW_DEB_CHANGELOG}: the first line is not a changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "${CPACK_SW_DEB_CHANGELOG}: the latest entry is ${CMAKE_MATCH_1}, "
    "but the version being packaged is ${CPACK_PACKAGE_VERSION}: add an entry for it")
endif()
