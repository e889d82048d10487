# The program's identity, kept once here: the version is the project's own (project(VERSION)),
# and the build writes these values into what needs them: the header the program is built with
# (tembra_app_identity_header), the macOS bundle's property list and the package.
set(TEMBRA_APP_ProductTitle "Tembra Printer Client")
set(TEMBRA_APP_Version "${PROJECT_VERSION}")
set(TEMBRA_APP_Identifier "biz.marlowix.tembra")
set(TEMBRA_APP_PackageName "tembra-printer-client")
set(TEMBRA_APP_DeepLinkScheme "tembraptc")

# tembra_app_identity_header(OUTPUT): writes the C++ header of these values to OUTPUT.
function(tembra_app_identity_header output)
  foreach(_name ProductTitle Version Identifier PackageName DeepLinkScheme)
    if(TEMBRA_APP_${_name} MATCHES "[\\\"]")
      message(FATAL_ERROR "TEMBRA_APP_${_name} may not hold a quote or a backslash")
    endif()
  endforeach()
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/lib/app_identity.h.in ${output} @ONLY)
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
