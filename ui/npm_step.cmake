# Runs one npm step of the web UI:  cmake -DSTEP=build|test -DNPM=... -DUI_DIR=... -P npm_step.cmake
#   build also takes OUT_DIR, GENERATED_DIR, PYFTSUBSET and KHMER_FONT.
#
# Every build tree of the checkout shares ui/node_modules, so the steps hold a lock on
# ui/.npm.lock: one tree's `npm ci` never runs while another tree builds or tests. `npm ci` runs
# first when node_modules is missing or package-lock.json changed since the last install.

file(LOCK "${UI_DIR}/.npm.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE _lock)
if(NOT _lock EQUAL 0)
  message(FATAL_ERROR "Could not lock ${UI_DIR}/.npm.lock: ${_lock}")
endif()

set(_stamp "${UI_DIR}/node_modules/.tembra-npm-ci.stamp")
if(NOT EXISTS "${_stamp}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${_stamp}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  file(TOUCH "${_stamp}")
endif()

if(STEP STREQUAL "build")
  set(ENV{TEMBRA_UI_GENERATED} "${GENERATED_DIR}")
  set(ENV{TEMBRA_PYFTSUBSET} "${PYFTSUBSET}")
  set(ENV{TEMBRA_KHMER_FONT} "${KHMER_FONT}")
  execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _rc)
elseif(STEP STREQUAL "test")
  execute_process(COMMAND "${NPM}" test WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _rc)
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm ${STEP} failed in ${UI_DIR}")
endif()
