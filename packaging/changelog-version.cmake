# The first line of debian/changelog must be an entry for the package whose upstream version is
# the project's. Only the upstream part counts: an epoch ("2:"), a Debian revision ("-1", a
# binNMU's "-1+b1") or a local suffix ("+embosser1", "~rc1") around it is the packager's.
#
# Included by packaging/CMakeLists.txt; as a script it checks one line, for the tests:
#   cmake -DLINE=... -DPACKAGE=... -DVERSION=... -P changelog-version.cmake
function(sotrel_check_changelog_head head package version)
  string(REPLACE "." "\\." _upstream "${version}")
  string(REPLACE "+" "\\+" _package "${package}")
  if(NOT head MATCHES "^${_package} \\(([0-9]+:)?${_upstream}([-+~][A-Za-z0-9.+~-]+)?\\) ")
    message(FATAL_ERROR "debian/changelog must begin with an entry for ${package} of upstream "
      "version ${version} (${version}, ${version}-1, ${version}+local1, 1:${version}-1 ...); "
      "it begins: ${head}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  sotrel_check_changelog_head("${LINE}" "${PACKAGE}" "${VERSION}")
endif()
