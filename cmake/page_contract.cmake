# The values the page and the program share, kept once in ui/src/contract.json: the page imports
# the file, and this writes it into a C++ header in the build tree (contract/page_contract.h, on
# the include path of the interface target tembra_page_contract). A change to the file configures
# the build again.
set(_contract_json ${PROJECT_SOURCE_DIR}/ui/src/contract.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_contract_json})
file(READ ${_contract_json} _contract)

function(_tembra_contract_count out key)
  string(JSON _value ERROR_VARIABLE _error GET "${_contract}" ${key})
  if(_error OR NOT _value MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${_contract_json}: ${key} must be a positive whole number")
  endif()
  set(${out} ${_value} PARENT_SCOPE)
endfunction()

_tembra_contract_count(TEMBRA_CONTRACT_CANVAS_ROWS canvasRows)
_tembra_contract_count(TEMBRA_CONTRACT_MAX_PIECES maxTicketPieces)

string(JSON TEMBRA_CONTRACT_EVENT_COUNT ERROR_VARIABLE _error LENGTH "${_contract}" printEvents)
if(_error OR TEMBRA_CONTRACT_EVENT_COUNT EQUAL 0)
  message(FATAL_ERROR "${_contract_json}: printEvents must be a list of names")
endif()
set(TEMBRA_CONTRACT_EVENTS "")
math(EXPR _last "${TEMBRA_CONTRACT_EVENT_COUNT} - 1")
foreach(_index RANGE ${_last})
  string(JSON _name GET "${_contract}" printEvents ${_index})
  if(NOT _name MATCHES "^[a-z.]+$")
    message(FATAL_ERROR "${_contract_json}: print event '${_name}' is not a lower-case dotted name")
  endif()
  string(APPEND TEMBRA_CONTRACT_EVENTS "    \"${_name}\",\n")
endforeach()

set(_contract_dir ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/page_contract.h.in ${_contract_dir}/contract/page_contract.h @ONLY)
add_library(tembra_page_contract INTERFACE)
target_include_directories(tembra_page_contract INTERFACE ${_contract_dir})
