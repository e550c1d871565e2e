# Install rules and the Debian package.
#
# `cmake --install` lays out the upstream way: the program, its manual page and, in
# share/doc/mqtt, the README and the licence. The package follows Debian policy instead: its
# documentation lives in /usr/share/doc/mqtt-smoke (named after the package) with the copyright
# file and the changelog, and the manual page and README are compressed. The two layouts are
# install components, so one tree serves both; CPack takes only "program" and "deb".

set(MQTT_PACKAGE_NAME mqtt-smoke)
set(MQTT_PACKAGE_MAINTAINER "The mqtt smoke test authors <mqtt-smoke@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(CMAKE_INSTALL_DOCDIR "share/doc/mqtt" CACHE PATH "Documentation (README, licence)")
include(GNUInstallDirs)

# The package's version names what it was built for: the broker address and, when it is not the
# default, the client identifier, so that packages for two brokers (or for two hosts) have names
# of their own and an upgrade from one to the other says what changes. A Debian version holds
# only letters, digits and ".+~": the identifier keeps its letters and digits, a hyphen becomes
# "~" and every other character "." and its two hex digits.
set(MQTT_PACKAGE_VERSION "${PROJECT_VERSION}+${MQTT_BROKER_HOST}")
if(NOT MQTT_CLIENT_ID STREQUAL MQTT_DEFAULT_CLIENT_ID)
  mqtt_escape(_id "${MQTT_CLIENT_ID}" "[A-Za-z0-9-]" ".<hex>")
  string(REPLACE "-" "~" _id "${_id}")
  string(APPEND MQTT_PACKAGE_VERSION "+${_id}")
endif()

# Two builds of one commit give the same package, byte for byte: its every time stamp is the
# commit's (SOURCE_DATE_EPOCH, which CPack honours), outside a git checkout that of the
# changelog's latest entry, as dpkg-buildpackage does; one set in the environment wins. A new
# commit configures again. The changelog's entries are the project's versions; the package's
# own version adds what it was built for.
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _epoch)
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_top AND _top STREQUAL PROJECT_SOURCE_DIR)
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --git-path logs/HEAD
                    OUTPUT_VARIABLE _log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(_log "${_log}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(EXISTS "${_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_log}")
    endif()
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

set(_man "${PROJECT_BINARY_DIR}/mqtt.1")
configure_file("${PROJECT_SOURCE_DIR}/mqtt.1.in" "${_man}" @ONLY)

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
foreach(_pair IN ITEMS "${_man}=mqtt.1.gz" "${PROJECT_SOURCE_DIR}/packaging/changelog=changelog.gz"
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
# checkout does not reach the package.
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
  install(${_kind} "${PROJECT_SOURCE_DIR}/examples/${_example}"
          DESTINATION "${_pkgdoc}/${_subdirectory}" COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
install(FILES "${_deb}/mqtt.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${_deb}/copyright" "${_deb}/changelog.gz" "${_deb}/README.md.gz"
        DESTINATION "${_pkgdoc}" COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${MQTT_PACKAGE_NAME}"
        COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${MQTT_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "The mqtt smoke test authors")
set(CPACK_PACKAGE_CONTACT "${MQTT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${MQTT_PACKAGE_VERSION}")
# cpack reads the time stamp from its environment, so the configured one is set there.
set(_cpack_time "${PROJECT_BINARY_DIR}/CPackTime.cmake")
file(WRITE "${_cpack_time}" "set(ENV{SOURCE_DATE_EPOCH} \"${_epoch}\")\n")
set(CPACK_PROJECT_CONFIG_FILE "${_cpack_time}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL program deb)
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
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The mqtt command checks that the MQTT broker at ${MQTT_BROKER_HOST}, port
1883, works end to end for a real client: it connects (MQTT 3.1.1, falling
back once to 3.1), subscribes to ${MQTT_TOPIC}, publishes a greeting there,
prints what comes back and disconnects, in about five seconds when the broker
works. Its exit status and fixed output lines suit scripts; the recipes in
/usr/share/doc/${MQTT_PACKAGE_NAME}/examples add a verdict on the echo for cron
jobs and container health checks, systemd units, a Nagios/Icinga plugin and a
Prometheus textfile writer.

The broker address and the client identifier are built in: this package was
made for ${MQTT_BROKER_HOST} and connects as ${MQTT_CLIENT_ID}.")
include(CPack)

if(_mqtt_tests AND MQTT_SANITIZE STREQUAL "")
  # Installs and packages what this tree built, so it runs in the plain tree only.
  add_test(NAME package COMMAND "${PROJECT_SOURCE_DIR}/tests/package.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
