# cpack reads this for each generator: the .deb holds the publisher tool,
# the archives hold the client.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL seal)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publisher tool for kavrel-client")
else()
  set(CPACK_COMPONENTS_ALL client)
  # Archives unpack into one folder of their own, named as the archive.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_ARCHIVE_CLIENT_FILE_NAME}")
endif()
