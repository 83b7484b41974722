# Installation and the .deb and .rpm packages (`cmake --build <dir> --target package`; the
# Packaging section of docs/building.md has the whole command). The version is project()'s.
include(GNUInstallDirs)

set(SUPERVISOR_PACKAGE_MAINTAINER "The supervisor authors <supervisor@quorvalent.example>"
    CACHE STRING "Maintainer named in the packages")

# The packages are named after the product: Debian's archive and EPEL both carry an unrelated
# package called "supervisor" (a process-control daemon, 4.x), which a package of ours by that
# name would be "upgraded" to. The program keeps its name and path, /usr/bin/supervisor, by which
# the product's jobs call it and which that package does not ship.
set(package_name quorvalent-supervisor)
# Our own packages up to 1.0.0 were called "supervisor". The new one takes their place on an
# upgrade: these bounds reach only those versions, never the daemon (2.x onward).
set(old_package_bound "<= 1.0.0")
# Debian policy puts the copyright file and changelog in /usr/share/doc/<package>; the .rpm
# uses the same directory.
set(package_docdir ${CMAKE_INSTALL_DATADIR}/doc/${package_name})

install(TARGETS supervisor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

# Debian wants manual pages and changelogs compressed at the highest level; -n leaves out the
# file name and time stamp, so the same source always gives the same bytes.
set(package_dir ${PROJECT_BINARY_DIR}/package)
# The daemon's Debian package ships a page supervisor(1). Ours is in section 1quorvalent, a
# section with a suffix, the usual way for a page to share its name with another's, so that
# both packages can be installed: `man supervisor` finds ours on hosts without the daemon,
# `man 1quorvalent supervisor` on every host.
set(man_page supervisor.1quorvalent)
configure_file(man/supervisor.1 ${package_dir}/${man_page} @ONLY)
# A native Debian package carries its changelog as changelog.gz. Add an entry with each
# new version.
file(CONFIGURE OUTPUT ${package_dir}/changelog @ONLY CONTENT
"@package_name@ (@PROJECT_VERSION@) unstable; urgency=medium

  * Rename the package to quorvalent-supervisor: Debian and EPEL carry an
    unrelated package named supervisor, which package managers took for a
    newer version of ours. It replaces our supervisor package up to 1.0.0.
  * Install the manual page as supervisor(1quorvalent) and the documentation
    in /usr/share/doc/quorvalent-supervisor, where the unrelated package's
    files do not clash with them. The program stays /usr/bin/supervisor.

 -- @SUPERVISOR_PACKAGE_MAINTAINER@  Wed, 16 Dec 2026 12:00:00 +0000

supervisor (1.0.0) unstable; urgency=medium

  * First release.

 -- @SUPERVISOR_PACKAGE_MAINTAINER@  Tue, 15 Dec 2026 12:00:00 +0000
")
foreach(file ${man_page} changelog)
  add_custom_command(OUTPUT ${package_dir}/${file}.gz
                     COMMAND gzip -9nc ${package_dir}/${file} > ${package_dir}/${file}.gz
                     DEPENDS ${package_dir}/${file} VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${package_dir}/${man_page}.gz
                                           ${package_dir}/changelog.gz)

install(FILES ${package_dir}/${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT program)
install(FILES README.md DESTINATION ${package_docdir} COMPONENT program)
# Debian keeps the licence as "copyright" beside the changelog; RPM-based systems expect it
# under its own name. The package config below picks one of these components per generator.
install(FILES LICENSE DESTINATION ${package_docdir} RENAME copyright COMPONENT deb_docs)
install(FILES ${package_dir}/changelog.gz DESTINATION ${package_docdir} COMPONENT deb_docs)
install(FILES LICENSE DESTINATION ${package_docdir} COMPONENT rpm_docs)
if(SUPERVISOR_STATIC_DEPS)
  file(CONFIGURE OUTPUT ${package_dir}/lintian-overrides @ONLY CONTENT
"# Linked in on purpose (SUPERVISOR_STATIC_DEPS): most runs are short, and every run would
# pay for loading the shared library.
@package_name@: embedded-library libyaml [usr/bin/supervisor]
")
  install(FILES ${package_dir}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package_name}
          COMPONENT deb_docs)
endif()

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The supervisor authors")
set(CPACK_PACKAGE_CONTACT ${SUPERVISOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a command and report its failure to an error-collection service")
set(CPACK_PACKAGE_DESCRIPTION
    "supervisor runs one command on behalf of the host-security product. It passes
the command's standard output and standard error straight through while keeping
a copy of both, forwards SIGINT and SIGTERM to it, and exits with a status
derived from the command's.

When the command fails, one report with the command, its exit code and its
output (whole when the collector can take it, else its beginning and its end)
goes to the product's error-collection service, which speaks the Sentry event
protocol.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# One package per generator, made of the components that the package config file names.
set(CPACK_COMPONENTS_ALL program deb_docs rpm_docs)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${package_dir}/package-config.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program deb_docs)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL program rpm_docs)
endif()
if(NOT "@CMAKE_BUILD_TYPE@" STREQUAL "Release")
  message(WARNING "Packaging a '@CMAKE_BUILD_TYPE@' build; "
                  "release packages come from -DCMAKE_BUILD_TYPE=Release.")
endif()
]=])

# The tools work out the shared libraries the executable is linked with; libcurl, loaded with
# dlopen, they cannot see, so it is named by hand in both packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The transport works with every libcurl from 7.29 on, and both packages that have carried
# libcurl.so.4 in Debian and its derivatives are newer than that.
set(curl_depends "libcurl4 | libcurl3")
if(SUPERVISOR_RELEASE_TOOLCHAIN)
  # dpkg-shlibdeps judges by the build host's symbol files, which no longer list libpthread's
  # and libdl's functions under those libraries (glibc 2.34 moved them into libc), and so asks
  # for 2.34. The executable is built for 2.17, and its symbol versions are checked for it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.17), ${curl_depends}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${curl_depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Both ship /usr/bin/supervisor. With Conflicts, not Breaks, dpkg removes our old package as it
# installs this one, even on its own (dpkg -i); Breaks would leave it installed with its other
# files, for a later upgrade to turn into the daemon. apt may still satisfy either by
# upgrading the old package to the daemon (docs/building.md, Packaging). No Provides: a
# dependency on "supervisor" means the daemon.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "supervisor (${old_package_bound})")
set(CPACK_DEBIAN_PACKAGE_REPLACES "supervisor (${old_package_bound})")
# The release toolchain cross-compiles, and CPack would name the build host's architecture.
if(SUPERVISOR_RELEASE_TOOLCHAIN)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "No package architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
# The soname, not a package name, which differs across distributions (libcurl,
# libcurl-minimal, libcurl4). A soname carries no version to require.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_RPM_PACKAGE_REQUIRES "libcurl.so.4()(64bit)")
else()
  set(CPACK_RPM_PACKAGE_REQUIRES "libcurl.so.4")
endif()
# rpm -U, and yum or dnf installing it, remove our old package in its favour.
set(CPACK_RPM_PACKAGE_OBSOLETES "supervisor ${old_package_bound}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# No debuginfo package goes with it, so the build-ID links would point nowhere useful.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")

include(CPack)
