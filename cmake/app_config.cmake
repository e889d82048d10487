# The program's identity as the build writes it into files of its own (the macOS bundle's
# property list, the package): read from the constants of src/lib/app_config.h, which the
# program itself is built with, so that no value is kept twice.
#
# tembra_read_app_config() sets, in the caller's scope, TEMBRA_APP_<Name> for every
# `inline constexpr const char* k<Name> = "...";` of the header (TEMBRA_APP_ProductTitle,
# TEMBRA_APP_Version, TEMBRA_APP_Identifier, TEMBRA_APP_PackageName, TEMBRA_APP_DeepLinkScheme, ...).
function(tembra_read_app_config)
  set(TEMBRA_APP_CONFIG_HEADER ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/lib/app_config.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TEMBRA_APP_CONFIG_HEADER})
  file(STRINGS ${TEMBRA_APP_CONFIG_HEADER} _lines REGEX "^inline constexpr const char\\* k[A-Za-z]+ = ")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^inline constexpr const char\\* k([A-Za-z]+) = \"([^\"\\\\]*)\";$")
      set(TEMBRA_APP_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      set(_found_${CMAKE_MATCH_1} TRUE)
    else()
      message(FATAL_ERROR "Cannot read this setting of ${TEMBRA_APP_CONFIG_HEADER}: ${_line}")
    endif()
  endforeach()
  foreach(_name ProductTitle Version Identifier PackageName DeepLinkScheme)
    if(NOT _found_${_name})
      message(FATAL_ERROR "k${_name} not found in ${TEMBRA_APP_CONFIG_HEADER}")
    endif()
  endforeach()
endfunction()

# XML text for a value: "&", "<" and ">" escaped.
function(tembra_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The oldest macOS the bundle declares it runs on.
set(TEMBRA_MACOS_MINIMUM_VERSION "10.13")

# tembra_bundle_info_plist(TARGET OUTPUT): writes the bundle's Info.plist for the executable
# TARGET to OUTPUT (every platform, so that the file can be checked anywhere).
function(tembra_bundle_info_plist target output)
  tembra_read_app_config()
  get_target_property(_executable ${target} OUTPUT_NAME)
  if(NOT _executable)
    set(_executable ${target})
  endif()
  foreach(_pair "EXECUTABLE;${_executable}" "NAME;${TEMBRA_APP_ProductTitle}"
                "IDENTIFIER;${TEMBRA_APP_Identifier}" "VERSION;${TEMBRA_APP_Version}"
                "SCHEME;${TEMBRA_APP_DeepLinkScheme}" "MINIMUM_SYSTEM;${TEMBRA_MACOS_MINIMUM_VERSION}")
    list(GET _pair 0 _key)
    list(GET _pair 1 _value)
    tembra_xml_escape(PLIST_${_key} "${_value}")
  endforeach()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../config/Info.plist.in ${output} @ONLY)
endfunction()
