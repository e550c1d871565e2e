# Install rules and the Debian package.
#
# `cmake --install` lays out the upstream way: the program `mqtt`, its manual page and, in
# share/doc/mqtt, the README and the licence. The package is one check, named for it (below): the
# program and its manual page carry the package's name, and, as Debian policy asks, its
# documentation lives in /usr/share/doc/<package> with the copyright file and the changelog, and
# the manual page and README are compressed. The two layouts are install components, so one tree
# serves both; CPack takes only "deb".

set(MQTT_PACKAGE_MAINTAINER "The mqtt smoke test authors <mqtt-smoke@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(CMAKE_INSTALL_DOCDIR "share/doc/mqtt" CACHE PATH "Documentation (README, licence)")
include(GNUInstallDirs)

# One package per check: its name holds the broker address and, when it is not the default, the
# client identifier, so that the checks of several brokers (or of several hosts' identifiers)
# install side by side, and an upgrade or a reinstall can only ever replace a check with the same
# check. Its program, manual page and recipes carry the same name. A Debian package name holds
# only lower-case letters, digits and "+-.": the identifier keeps its lower-case letters, digits
# and hyphens, and every other character becomes "+" and its two hex digits ("_" is "+5f", "A"
# is "+41"), so that no two identifiers share a name; the address holds no hyphen, so the first
# one after it starts the identifier.
set(MQTT_PACKAGE_NAME "mqtt-smoke-${MQTT_BROKER_HOST}")
if(NOT MQTT_CLIENT_ID STREQUAL MQTT_DEFAULT_CLIENT_ID)
  mqtt_escape(_id "${MQTT_CLIENT_ID}" "[a-z0-9-]" "+<hex>")
  string(APPEND MQTT_PACKAGE_NAME "-${_id}")
endif()

# Two builds of one commit give the same package, byte for byte: its every time stamp is the
# commit's (SOURCE_DATE_EPOCH, which CPack honours), outside a git checkout that of the
# changelog's latest entry, as dpkg-buildpackage does; one set in the environment wins. A new
# commit configures again, for its time stamp and its version.
execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
                OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(_git OFF)
if(_top AND _top STREQUAL PROJECT_SOURCE_DIR)
  set(_git ON)
endif()
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _epoch)
  if(_git)
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(_git)
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --git-path logs/HEAD
                  OUTPUT_VARIABLE _log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(_log "${_log}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(EXISTS "${_log}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_log}")
  endif()
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" _signature REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^.*>  " "" _date "${_signature}")
  execute_process(COMMAND date -u -d "${_date}" +%s OUTPUT_VARIABLE _epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no time stamp for the package: no git commit, and the date of "
                        "packaging/changelog's latest entry ('${_date}') does not parse")
  endif()
endif()

# The version is the software's. A commit tagged v<version> is that release; any other commit of
# a checkout is a snapshot after it, <version>+git<commits>.g<commit>: it sorts above the release
# and below the next, snapshots in the order of the history, and it says which commit it was
# built from. Short, since lintian wants the file name of the package within 80 characters.
# Outside a git checkout it is the project's version.
set(MQTT_VERSION "${PROJECT_VERSION}")
if(_git)
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" tag --points-at HEAD
                  OUTPUT_VARIABLE _tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" _tags "${_tags}")
  if(NOT "v${PROJECT_VERSION}" IN_LIST _tags)
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-list --count HEAD
                    OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _commit MATCHES "^[0-9a-f]+$" OR NOT _count MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no snapshot version from git: commit '${_commit}', count '${_count}'")
    endif()
    set(MQTT_VERSION "${PROJECT_VERSION}+git${_count}.g${_commit}")
  endif()
endif()
message(STATUS "Package: ${MQTT_PACKAGE_NAME} ${MQTT_VERSION} (broker ${MQTT_BROKER_HOST}, "
               "client identifier ${MQTT_CLIENT_ID})")

# The page quotes the program's own constants, read from its source, and the client identifier
# it was configured with, so that it tells what this binary prints and sends; a changed mqtt.cpp
# configures again. A backslash is roff's escape, and a double quote would end a macro argument.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/mqtt.cpp")
file(READ "${PROJECT_SOURCE_DIR}/mqtt.cpp" _program)
string(REPLACE "\\" "\\e" MQTT_PAGE_CLIENT_ID "${MQTT_CLIENT_ID}")
string(REPLACE "\"" "\\(dq" MQTT_PAGE_CLIENT_ID "${MQTT_PAGE_CLIENT_ID}")
foreach(_pair IN ITEMS Greeting=GREETING Topic=TOPIC)
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _key)
  if(NOT _program MATCHES "\nconstexpr std::string_view k${_name} = \"([^\"\n]*)\";")
    message(FATAL_ERROR "mqtt.cpp defines no k${_name}; the manual page quotes it")
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" MQTT_${_key}_SIZE)
  string(REPLACE "\\" "\\e" MQTT_${_key} "${CMAKE_MATCH_1}")
endforeach()

# Two pages: the plain install's, for `mqtt` found on the PATH, and the package's, for the program
# under the package's name with the recipes bound to it.
set(MQTT_PROGRAM mqtt)
set(MQTT_PAGE_TITLE MQTT)
set(MQTT_PAGE_RECIPES "Tested recipes for that come with the program, in
.Pa share/doc/mqtt/examples
under the installation prefix
.Pq Pa /usr/local No by default .
Each script finds
.Nm
on the
.Ev PATH ,
or where the variable
.Ev MQTT_SMOKE
names it, and describes its use at its top.")
set(_man "${PROJECT_BINARY_DIR}/mqtt.1")
configure_file("${PROJECT_SOURCE_DIR}/mqtt.1.in" "${_man}" @ONLY)
set(MQTT_PROGRAM "${MQTT_PACKAGE_NAME}")
string(TOUPPER "${MQTT_PROGRAM}" MQTT_PAGE_TITLE)
set(MQTT_PAGE_RECIPES "Tested recipes for that come with the program, in
.Pa /usr/share/doc/${MQTT_PACKAGE_NAME}/examples .
Each script runs
.Pa /usr/bin/${MQTT_PROGRAM} ,
or the program that the variable
.Ev MQTT_SMOKE
names, and describes its use at its top.")
set(_deb_man "${PROJECT_BINARY_DIR}/deb/${MQTT_PROGRAM}.1")
configure_file("${PROJECT_SOURCE_DIR}/mqtt.1.in" "${_deb_man}" @ONLY)

install(TARGETS mqtt RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
install(FILES "${_man}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT manual)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT doc)

# The package's own files. The copyright file is the machine-readable format with the licence
# text of LICENSE; the rest is compressed as Debian policy asks, at most (-9) and without the
# file's name and time stamp (-n), which would otherwise differ from build to build.
set(_deb "${PROJECT_BINARY_DIR}/deb")
file(MAKE_DIRECTORY "${_deb}")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _licence)
string(REGEX REPLACE "^.*\nCopyright \\(c\\) ([^\n]*)\n\n" "" _terms "${_licence}")
set(_holder "${CMAKE_MATCH_1}")
string(STRIP "${_terms}" _terms)
string(REPLACE "\n\n" "\n.\n" _terms "${_terms}")
string(REPLACE "\n" "\n " _terms " ${_terms}")
file(WRITE "${_deb}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: mqtt\n"
     "\n"
     "Files: *\n"
     "Copyright: ${_holder}\n"
     "License: Expat\n"
     "${_terms}\n")
foreach(_pair IN ITEMS "${_deb_man}=${MQTT_PROGRAM}.1.gz"
                       "${PROJECT_SOURCE_DIR}/packaging/changelog=changelog.gz"
                       "${PROJECT_SOURCE_DIR}/README.md=README.md.gz")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  execute_process(COMMAND gzip -n -9 -c "${_from}" OUTPUT_FILE "${_deb}/${_to}"
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip ${_from} failed: ${_status}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/packaging/changelog" "${PROJECT_SOURCE_DIR}/README.md"
             "${PROJECT_SOURCE_DIR}/LICENSE")

set(_pkgdoc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${MQTT_PACKAGE_NAME}")
# The recipes of examples/, in both layouts under the documentation's examples/. Each file's mode
# is set here (the executable ones 755, the rest 644) rather than copied, so that the umask of a
# checkout does not reach the package. The package's scripts run its own program unless
# MQTT_SMOKE names another, since no `mqtt` is on the PATH beside them.
file(GLOB_RECURSE _examples LIST_DIRECTORIES false CONFIGURE_DEPENDS
     RELATIVE "${PROJECT_SOURCE_DIR}/examples" "${PROJECT_SOURCE_DIR}/examples/*")
foreach(_example IN LISTS _examples)
  set(_kind PROGRAMS)
  execute_process(COMMAND test -x "${PROJECT_SOURCE_DIR}/examples/${_example}"
                  RESULT_VARIABLE _not_executable)
  if(_not_executable)
    set(_kind FILES)
  endif()
  get_filename_component(_subdirectory "examples/${_example}" DIRECTORY)
  install(${_kind} "${PROJECT_SOURCE_DIR}/examples/${_example}"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}/${_subdirectory}" COMPONENT doc)
  file(READ "${PROJECT_SOURCE_DIR}/examples/${_example}" _recipe)
  string(REPLACE "\${MQTT_SMOKE:-mqtt}" "\${MQTT_SMOKE:-/usr/bin/${MQTT_PROGRAM}}" _recipe
         "${_recipe}")
  file(WRITE "${_deb}/examples/${_example}" "${_recipe}")
  install(${_kind} "${_deb}/examples/${_example}"
          DESTINATION "${_pkgdoc}/${_subdirectory}" COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
# The program under the package's name, stripped as CPack strips what install(TARGETS) lays down.
install(PROGRAMS "$<TARGET_FILE:mqtt>" DESTINATION "${CMAKE_INSTALL_BINDIR}"
        RENAME "${MQTT_PROGRAM}" COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\"
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${MQTT_PROGRAM}\"
                COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${_deb}/${MQTT_PROGRAM}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${_deb}/copyright" "${_deb}/changelog.gz" "${_deb}/README.md.gz"
        DESTINATION "${_pkgdoc}" COMPONENT deb EXCLUDE_FROM_ALL)
configure_file("${PROJECT_SOURCE_DIR}/packaging/lintian-overrides" "${_deb}/lintian-overrides"
               @ONLY)
install(FILES "${_deb}/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${MQTT_PACKAGE_NAME}"
        COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${MQTT_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "The mqtt smoke test authors")
set(CPACK_PACKAGE_CONTACT "${MQTT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${MQTT_VERSION}")
# cpack reads the time stamp from its environment, so the configured one is set there.
set(_cpack_time "${PROJECT_BINARY_DIR}/CPackTime.cmake")
file(WRITE "${_cpack_time}" "set(ENV{SOURCE_DATE_EPOCH} \"${_epoch}\")\n")
set(CPACK_PROJECT_CONFIG_FILE "${_cpack_time}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL deb)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MQTT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program is linked statically: nothing to depend on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smoke test for the MQTT broker at ${MQTT_BROKER_HOST}")
# CPack puts the summary first itself.
# Within lintian's 80 columns for any address and identifier but the program's path, which is
# within them for an identifier of plain letters and digits.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The program checks that the MQTT broker at ${MQTT_BROKER_HOST}, port 1883, works
end to end for a real client: it connects (MQTT 3.1.1, falling back once to
3.1), subscribes to ${MQTT_TOPIC}, publishes a greeting there, prints what comes
back and disconnects, in about five seconds when the broker works. Its exit
status and fixed output lines suit scripts; the recipes of its documentation
add a verdict on the echo for cron jobs and container health checks, systemd
units, a Nagios/Icinga plugin and a Prometheus textfile writer.

The broker address and the client identifier are built in: this package was
made for ${MQTT_BROKER_HOST} and connects as ${MQTT_CLIENT_ID}. The program is
/usr/bin/${MQTT_PROGRAM}
and the package of another broker or identifier, named for it, installs beside
this one.")
include(CPack)

if(_mqtt_tests AND MQTT_SANITIZE STREQUAL "")
  # Installs and packages what this tree built, so it runs in the plain tree only.
  add_test(NAME package COMMAND "${PROJECT_SOURCE_DIR}/tests/package.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
