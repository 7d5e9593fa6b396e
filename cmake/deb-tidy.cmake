# Run by CPack on the staged tree before it is packed: manual pages compressed, and the
# copyright file and changelog every Debian package carries.
set(share "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
if(NOT IS_DIRECTORY "${share}/man/man1")
  message(FATAL_ERROR "no manual pages in ${share}")
endif()
foreach(man "${share}/man")
  file(GLOB pages "${man}/man1/*.1")
  foreach(page ${pages})
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endforeach()
  set(doc "${share}/doc/ostrale")
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ostrale

Files: *
Copyright: 2026 Ostrale maintainers
License: no-license-chosen
 The project has not chosen a licence yet; until it does, all rights are reserved.
")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP epoch "%s" UTC)
  endif()
  execute_process(COMMAND date -u -R -d "@${epoch}" OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(WRITE "${doc}/changelog"
"ostrale (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Package built from the source tree with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  ${when}
")
  execute_process(COMMAND gzip -9nf "${doc}/changelog")
  file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
