# Install rules and packages. Two components: "client" (kavrel-client, which
# a publisher's installer bundles beside Kavrel) and "seal" (kavrel-seal, for
# publishers' machines). The key set is a publisher's secret and is never
# installed or packaged.
#   Linux:   cpack -G DEB (kavrel-seal)   cpack -G TGZ (kavrel-client)
#   Windows: cpack -G ZIP (kavrel-client.exe)
#   The release (scripts/release.sh): target release-archives, below.
include(GNUInstallDirs)

set(KAVREL_VERSION 1.0.0)

if(KAVREL_RELEASE)
  # What each release build ships. On Windows kavrel-client is the 32-bit
  # program (release-win32) and kavrel-seal the 64-bit one (release-win64):
  # publishers run it on 64-bit build machines, and a 32-bit diff cannot
  # hold the pairs of a large app (about 5 x old + new in 2 GiB).
  set(KAVREL_SHIPPED_PROGRAMS kavrel-client kavrel-seal)
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KAVREL_SHIPPED_PROGRAMS kavrel-seal)
  elseif(WIN32)
    set(KAVREL_SHIPPED_PROGRAMS kavrel-client)
  endif()
  # The shipped forms: stripped, debug information in a file not installed.
  if(kavrel-client IN_LIST KAVREL_SHIPPED_PROGRAMS)
    kavrel_release_program(kavrel-client _client)
    install(PROGRAMS "${_client}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  endif()
  if(kavrel-seal IN_LIST KAVREL_SHIPPED_PROGRAMS)
    kavrel_release_program(kavrel-seal _seal)
    install(PROGRAMS "${_seal}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT seal)
  endif()
else()
  install(TARGETS kavrel-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(TARGETS kavrel-seal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT seal)
endif()

# The documents every package ships; the release archives depend on them.
set(KAVREL_SHIPPED_DOCS "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE")
if(EXISTS "${PROJECT_SOURCE_DIR}/SECURITY.md")
  list(APPEND KAVREL_SHIPPED_DOCS "${PROJECT_SOURCE_DIR}/SECURITY.md")
endif()
foreach(_component IN ITEMS client seal)
  install(FILES ${KAVREL_SHIPPED_DOCS} DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kavrel-${_component}"
          COMPONENT ${_component})
endforeach()

set(CPACK_PACKAGE_NAME kavrel)
set(CPACK_PACKAGE_VERSION ${KAVREL_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavrel")
set(CPACK_PACKAGE_CONTACT "Kavrel publishers <kavrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kavrel-client, the guard of Kavrel, and its publisher tool")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_CLIENT_FILE_NAME "kavrel-client-${KAVREL_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_ARCHIVE_CLIENT_FILE_NAME "kavrel-client-${KAVREL_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
endif()
# Which component each generator packs (read by cpack for each generator).
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake")

set(CPACK_DEBIAN_SEAL_PACKAGE_NAME kavrel-seal)
set(CPACK_DEBIAN_SEAL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SEAL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SEAL_DESCRIPTION
    "Makes key sets, release manifests, pending updates and\n protected files, and checks an installation as kavrel-client would.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)

# The release's archives (scripts/release.sh): the same as cpack's, made
# reproducibly and with a bill of materials; on Windows also kavrel-seal
# (64-bit), for publishers who build their app on Windows.
if(KAVREL_RELEASE)
  if(WIN32)
    if(kavrel-client IN_LIST KAVREL_SHIPPED_PROGRAMS)
      kavrel_release_archive(client "${CPACK_ARCHIVE_CLIENT_FILE_NAME}" zip kavrel-client)
    endif()
    if(kavrel-seal IN_LIST KAVREL_SHIPPED_PROGRAMS)
      kavrel_release_archive(seal "kavrel-seal-${KAVREL_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}"
                             zip kavrel-seal)
    endif()
  else()
    kavrel_release_archive(client "${CPACK_ARCHIVE_CLIENT_FILE_NAME}" tar.gz kavrel-client)
  endif()
endif()
