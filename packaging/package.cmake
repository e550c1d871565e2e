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
# is "+41"), so that no two identifiers share a name. The broker is its address in lower case
# (an IPv6 address without brackets) with every character but letters, digits and dots written
# the same way, a hyphen too ("+2d"), so that the first hyphen after it starts the identifier;
# then "+ssl" for TLS and "+p" and the port when it is not the scheme's (neither "s" nor "p" is
# a hex digit, so neither reads as an escape).
string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" _broker "${MQTT_BROKER_ADDRESS}")
string(TOLOWER "${_broker}" _broker)
mqtt_escape(_broker "${_broker}" "[a-z0-9.]" "+<hex>")
if(MQTT_BROKER_TLS)
  string(APPEND _broker "+ssl")
endif()
if(NOT MQTT_BROKER_URL MATCHES "^(tcp://.*:1883|ssl://.*:8883)$")
  string(APPEND _broker "+p${MQTT_BROKER_PORT}")
endif()
set(MQTT_PACKAGE_NAME "mqtt-smoke-${_broker}")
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
# cpack sets the configured time stamp in its own environment (below), and a tree whose commit
# moved configures again under cpack: there the time stamp given is the one given when the tree
# was configured (MQTT_CPACK_TIME, "none" for none), not the last commit's.
set(_given "$ENV{SOURCE_DATE_EPOCH}")
if(DEFINED ENV{MQTT_CPACK_TIME})
  set(_given "$ENV{MQTT_CPACK_TIME}")
endif()
if(_given STREQUAL "none")
  set(_given "")
endif()
set(_epoch "${_given}")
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
set(_user "")
if(NOT MQTT_USERNAME STREQUAL "")
  set(_user ", user name ${MQTT_USERNAME}")
endif()
message(STATUS "Package: ${MQTT_PACKAGE_NAME} ${MQTT_VERSION} (broker ${MQTT_BROKER_URL}, "
               "client identifier ${MQTT_CLIENT_ID}${_user})")

# The page quotes the program's own constants, read from its source, and the client identifier
# it was configured with, so that it tells what this binary prints and sends; a changed mqtt.cpp
# configures again. A backslash is roff's escape, and a double quote would end a macro argument.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/mqtt.cpp")
file(READ "${PROJECT_SOURCE_DIR}/mqtt.cpp" _program)

# mqtt_roff(OUT TEXT): TEXT as a macro argument: a backslash is roff's escape, and a double
# quote would end the argument.
function(mqtt_roff out text)
  string(REPLACE "\\" "\\e" _text "${text}")
  string(REPLACE "\"" "\\(dq" _text "${_text}")
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()
mqtt_roff(MQTT_PAGE_CLIENT_ID "${MQTT_CLIENT_ID}")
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

# What the page says of the values built in beside the address: each text, with its list items,
# is the page's own for a build without them.
set(MQTT_PAGE_TRANSPORT "plain TCP")
# The name line holds no brackets: a closing one at its end would be taken for punctuation.
string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" MQTT_PAGE_HOST "${MQTT_BROKER_ADDRESS}")
set(MQTT_PAGE_CREDENTIALS "and no user name, password or\nwill.")
set(MQTT_PAGE_FILES "reads and writes no files.")
set(MQTT_PAGE_ENVIRONMENT "")
set(MQTT_PAGE_DIAGNOSTICS "")
set(MQTT_PAGE_DIALED "${MQTT_BROKER_ADDRESS}:${MQTT_BROKER_PORT}")
set(MQTT_PAGE_BROKER "${MQTT_PAGE_DIALED}")
# What the program reads, each item a text line and a macro line, which the list joins.
set(_reads 0)
if(MQTT_BROKER_NAMED)
  # A name: the dial's texts give the address it was looked up to.
  set(MQTT_PAGE_DIALED "Ar address Ns Li :${MQTT_BROKER_PORT}")
  set(MQTT_PAGE_BROKER
      "the address that ${MQTT_BROKER_ADDRESS} was looked up to,\nport ${MQTT_BROKER_PORT}")
  string(APPEND MQTT_PAGE_DIAGNOSTICS
         ".It Li network Error \\&: dial tcp: lookup ${MQTT_BROKER_ADDRESS}: no such host\n"
         "The name has no address, in\n.Pa /etc/hosts\nor the DNS\n"
         ".Pq Pa /etc/resolv.conf ;\n"
         "a name server that cannot be reached gives\n"
         ".Dq temporary failure in name resolution ,\n"
         "and one that does not answer within the 30 seconds of the try\n"
         ".Dq i/o timeout .\n")
endif()
set(MQTT_PAGE_NO_PROXY "Since the broker is given by its address, only addresses
.Pq Li 198.51.100.7
and CIDR ranges
.Pq Li 198.51.100.0/24
in the list can exempt it; host and domain names never do.")
if(MQTT_BROKER_NAMED)
  set(MQTT_PAGE_NO_PROXY "The broker is given by a name, so only a host name
.Pq Li ${MQTT_BROKER_ADDRESS}
or a domain
.Pq Li *.example.org
in the list can exempt it; addresses and ranges never do.")
endif()
if(MQTT_BROKER_TLS)
  set(MQTT_PAGE_TRANSPORT "TLS")
  if(MQTT_CA_FILE STREQUAL "")
    string(APPEND MQTT_PAGE_ENVIRONMENT ".It Ev SSL_CERT_FILE , Ev SSL_CERT_DIR\n"
           "Where the certificates are that the broker's is checked against, when they are\n"
           "not OpenSSL's defaults, the system's trust store.\n")
  else()
    mqtt_roff(_path "${MQTT_CA_FILE}")
    math(EXPR _reads "${_reads} + 1")
    set(_read${_reads} "the CA certificates in\n.Pa ${_path}")
  endif()
  if(NOT MQTT_CERT_FILE STREQUAL "")
    mqtt_roff(_cert "${MQTT_CERT_FILE}")
    mqtt_roff(_key "${MQTT_KEY_FILE}")
    math(EXPR _reads "${_reads} + 1")
    set(_read${_reads} "the client certificate\n.Pa ${_cert}\nwith its key\n.Pa ${_key}")
  endif()
endif()
if(NOT MQTT_USERNAME STREQUAL "")
  mqtt_roff(_user "${MQTT_USERNAME}")
  string(CONCAT MQTT_PAGE_CREDENTIALS "the user name\n.Dq ${_user} ,\n"
         "the password read when the program starts\n.Pq see Sx ENVIRONMENT ,\nand no will.")
  math(EXPR _reads "${_reads} + 1")
  set(_read${_reads} "the password file\n.Pq see Sx ENVIRONMENT")
  string(APPEND MQTT_PAGE_ENVIRONMENT ".It Ev MQTT_PASSWORD_FILE\n"
         "The file that holds the password sent with the user name; one line feed at its\n"
         "end is not part of it.\n"
         "Read once, when the program starts.\n"
         ".It Ev CREDENTIALS_DIRECTORY\n"
         "Without\n.Ev MQTT_PASSWORD_FILE ,\nthe password is read from\n"
         ".Pa mqtt-password\nin this directory, where systemd's\n.Cm LoadCredential=\nputs it; "
         "missing there, no password is sent.\n"
         "Neither set, or the password empty: the user name goes alone.\n"
         "The password is never built into the program and never appears in any line.\n")
  string(APPEND MQTT_PAGE_DIAGNOSTICS
         ".It Li read password file Ar path Ns Li \\&: Ar reason\n"
         "The password file could not be read, for example\n"
         ".Dq no such file or directory\nor\n.Dq permission denied ;\n"
         "at once, before any connection is made.\n")
endif()
if(_reads GREATER 0)
  set(_read "${_read1}")
  set(_at 2)
  while(_at LESS_EQUAL _reads)
    if(_reads EQUAL 2)
      string(APPEND _read "\nand ${_read${_at}}")
    elseif(_at EQUAL _reads)
      string(APPEND _read " ,\nand ${_read${_at}}")
    else()
      string(APPEND _read " ,\n${_read${_at}}")
    endif()
    math(EXPR _at "${_at} + 1")
  endwhile()
  set(MQTT_PAGE_FILES "reads no files but ${_read} ;\nit writes none.")
endif()

# The limits, as the build leaves them.
set(_transport "Plain TCP")
if(MQTT_BROKER_TLS)
  set(_transport "TLS")
endif()
set(MQTT_PAGE_CAVEATS "${_transport} to one built-in broker, ${MQTT_BROKER_URL}: no WebSockets;
no options and no configuration file, only the variables of
.Sx ENVIRONMENT .
")
if(MQTT_BROKER_URL MATCHES "^tcp://[0-9.]+:1883$" AND MQTT_USERNAME STREQUAL "")
  set(MQTT_PAGE_CAVEATS "Plain TCP to one built-in IPv4 address, port 1883: no TLS, no WebSockets, no
host names; no options and no configuration file, only the proxy variables of
.Sx ENVIRONMENT .
")
endif()
if(MQTT_USERNAME STREQUAL "")
  string(APPEND MQTT_PAGE_CAVEATS ".It
No user name or password for the broker, so a broker that admits only
authenticated clients refuses it.
")
endif()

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
# MQTT_SMOKE names another, since no `mqtt` is on the PATH beside them. In both, the scripts name
# the identifier the program was built with (a loss of the connection may be another client
# with it) and the textfile writer its broker too, single-quoted for the shell, and the plugin
# says the software's version (and in the package's layout the name it is installed under).
string(REPLACE "'" "'\\''" _recipe_client_id "${MQTT_CLIENT_ID}")
set(_recipe_client_id "'${_recipe_client_id}'")
string(REPLACE "'" "'\\''" _recipe_broker "${MQTT_BROKER_URL}")
set(_recipe_broker "'${_recipe_broker}'")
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
  file(READ "${PROJECT_SOURCE_DIR}/examples/${_example}" _recipe)
  string(REPLACE "\nclient_id='${MQTT_DEFAULT_CLIENT_ID}'\n" "\nclient_id=${_recipe_client_id}\n"
         _recipe "${_recipe}")
  string(REPLACE "\nversion=${PROJECT_VERSION}\n" "\nversion=${MQTT_VERSION}\n" _recipe "${_recipe}")
  string(REPLACE "\nbroker='tcp://127.0.0.1:1883'\n" "\nbroker=${_recipe_broker}\n" _recipe
         "${_recipe}")
  file(WRITE "${PROJECT_BINARY_DIR}/examples/${_example}" "${_recipe}")
  install(${_kind} "${PROJECT_BINARY_DIR}/examples/${_example}"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}/${_subdirectory}" COMPONENT doc)
  string(REPLACE "\${MQTT_SMOKE:-mqtt}" "\${MQTT_SMOKE:-/usr/bin/${MQTT_PROGRAM}}" _recipe
         "${_recipe}")
  # The plugin says the name it is installed under, in its usage and its version.
  string(REPLACE "\nme=check_mqtt_smoke\n" "\nme=check_${MQTT_PROGRAM}\n" _recipe "${_recipe}")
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

# The recipes where their tools look, each under the package's name so that the checks of several
# brokers install side by side, and bound to the package's program: the wrapper and the textfile
# writer on the PATH (each with the manual page, by a link), the plugin among the Nagios plugins
# with a Nagios command definition (a conffile, where Debian's nagios4 reads the plugins' ones)
# and an Icinga 2 CheckCommand (in the Icinga Template Library's contrib directory), and the
# units among the system's, shipped but neither enabled nor started: `systemctl enable --now
# PACKAGE.timer` is the whole set-up. A unit's name holds no "+", so the units' names have "_"
# in its place, which no package name holds. Paths outside /usr are installed below DESTDIR,
# which CPack sets (CPACK_SET_DESTDIR).
set(_check "${MQTT_PROGRAM}")
string(REPLACE "+" "_" _unit_name "${_check}")
foreach(_pair IN ITEMS mqtt-smoke-verdict=${CMAKE_INSTALL_BINDIR}/${_check}-verdict
                       mqtt-smoke-textfile=${CMAKE_INSTALL_BINDIR}/${_check}-textfile
                       check_mqtt_smoke=lib/nagios/plugins/check_${_check})
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _from)
  list(GET _pair 1 _to)
  get_filename_component(_dir "${_to}" DIRECTORY)
  get_filename_component(_name "${_to}" NAME)
  install(PROGRAMS "${_deb}/examples/${_from}" DESTINATION "${_dir}" RENAME "${_name}"
          COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
foreach(_link IN ITEMS verdict textfile)
  file(CREATE_LINK "${_check}.1.gz" "${_deb}/${_check}-${_link}.1.gz" SYMBOLIC)
  install(FILES "${_deb}/${_check}-${_link}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
          COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
foreach(_unit IN ITEMS service timer)
  file(READ "${_deb}/examples/mqtt-smoke.${_unit}" _text)
  string(REPLACE "ExecStart=/usr/local/bin/mqtt-smoke-verdict" "ExecStart=/usr/bin/${_check}-verdict"
         _text "${_text}")
  string(REPLACE "man:mqtt(1)" "man:${_check}(1)" _text "${_text}")
  string(REPLACE "SyslogIdentifier=mqtt-smoke" "SyslogIdentifier=${_check}" _text "${_text}")
  string(REPLACE "mqtt-smoke.timer" "${_unit_name}.timer" _text "${_text}")
  string(REPLACE "mqtt-smoke.service" "${_unit_name}.service" _text "${_text}")
  file(WRITE "${_deb}/${_unit_name}.${_unit}" "${_text}")
  install(FILES "${_deb}/${_unit_name}.${_unit}" DESTINATION /lib/systemd/system
          COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
file(WRITE "${_deb}/nagios.cfg"
     "# The MQTT smoke test of ${MQTT_BROKER_URL} as ${MQTT_CLIENT_ID}; check_${_check} --help\n"
     "# tells its options, which follow the \"!\" (check_${_check}!-w 0.5 -c 2, or -t 60:UNKNOWN).\n"
     "# Nagios' service_check_timeout must exceed -t (60 s unless set).\n"
     "define command {\n"
     "    command_name    check_${_check}\n"
     "    command_line    /usr/lib/nagios/plugins/check_${_check} -t 140 $ARG1$\n"
     "}\n")
install(FILES "${_deb}/nagios.cfg" DESTINATION /etc/nagios-plugins/config RENAME "${_check}.cfg"
        COMPONENT deb EXCLUDE_FROM_ALL)
file(WRITE "${_deb}/conffiles" "/etc/nagios-plugins/config/${_check}.cfg\n")
file(WRITE "${_deb}/icinga2.conf"
     "// The MQTT smoke test of ${MQTT_BROKER_URL} as ${MQTT_CLIENT_ID}.\n"
     "object CheckCommand \"${_check}\" {\n"
     "  command = [ PluginDir + \"/check_${_check}\" ]\n"
     "  arguments = {\n"
     "    \"-t\" = \"$mqtt_smoke_timeout$\"\n"
     "    \"-w\" = \"$mqtt_smoke_warning$\"\n"
     "    \"-c\" = \"$mqtt_smoke_critical$\"\n"
     "  }\n"
     "  vars.mqtt_smoke_timeout = 140\n"
     "  // Above -t: the run may take that long.\n"
     "  timeout = 150s\n"
     "}\n")
install(FILES "${_deb}/icinga2.conf" DESTINATION share/icinga2/include/plugins-contrib.d
        RENAME "${_check}.conf" COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${_deb}/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${MQTT_PACKAGE_NAME}"
        COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_deb}/conffiles")
set(CPACK_PACKAGE_NAME "${MQTT_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "The mqtt smoke test authors")
set(CPACK_PACKAGE_CONTACT "${MQTT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${MQTT_VERSION}")
# cpack reads the time stamp from its environment, so the configured one is set there.
set(_cpack_time "${PROJECT_BINARY_DIR}/CPackTime.cmake")
if(NOT _given)
  set(_given none)
endif()
file(WRITE "${_cpack_time}" "set(ENV{SOURCE_DATE_EPOCH} \"${_epoch}\")\n"
                            "set(ENV{MQTT_CPACK_TIME} \"${_given}\")\n")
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smoke test for the MQTT broker at ${MQTT_BROKER_ADDRESS}")
# What else was built in, for the description's last paragraph; the password never is.
set(_built_in "")
if(MQTT_BROKER_TLS)
  if(MQTT_CA_FILE STREQUAL "")
    string(APPEND _built_in "\nIt speaks TLS and checks the broker's certificate against the\n"
           "system's trust store.")
  else()
    string(APPEND _built_in "\nIt speaks TLS and checks the broker's certificate against\n"
           "${MQTT_CA_FILE}.")
  endif()
  if(NOT MQTT_CERT_FILE STREQUAL "")
    string(APPEND _built_in " It shows the broker the certificate\n${MQTT_CERT_FILE} "
           "with the key\n${MQTT_KEY_FILE}.")
  endif()
endif()
if(NOT MQTT_USERNAME STREQUAL "")
  string(APPEND _built_in "\nIt sends the user name ${MQTT_USERNAME}, with the password read when\n"
         "it runs from the file that MQTT_PASSWORD_FILE names, else from\n"
         "$CREDENTIALS_DIRECTORY/mqtt-password.")
endif()
# CPack puts the summary first itself.
# Within lintian's 80 columns for any address and identifier but the program's path, which is
# within them for an identifier of plain letters and digits.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The program checks that the MQTT broker at ${MQTT_BROKER_ADDRESS}, port ${MQTT_BROKER_PORT}, works
end to end for a real client: it connects (MQTT 3.1.1, falling back once to
3.1), subscribes to ${MQTT_TOPIC}, publishes a greeting there, prints what comes
back and disconnects, in about five seconds when the broker works. Its exit
status and fixed output lines suit scripts; the recipes of its documentation
add a verdict on the echo for cron jobs and container health checks, systemd
units, a Nagios/Icinga plugin and a Prometheus textfile writer.

The broker address and the client identifier are built in: this package was
made for ${MQTT_BROKER_ADDRESS} and connects as ${MQTT_CLIENT_ID}. The program is
/usr/bin/${MQTT_PROGRAM}
and the package of another broker or identifier, named for it, installs beside
this one.${_built_in}")
include(CPack)

if(_mqtt_tests AND MQTT_SANITIZE STREQUAL "")
  # Installs and packages what this tree built, so it runs in the plain tree only.
  add_test(NAME package COMMAND "${PROJECT_SOURCE_DIR}/tests/package.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
