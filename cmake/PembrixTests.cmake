# SPDX-License-Identifier: GPL-2.0-or-later
# How every test is registered: a room, a layer and the properties, set as declared.
#
#   pembrix_gtests(<target> ROOM <room> LAYER <unit|integration|e2e> [LABELS <extra>...]
#                  [SERIAL] [SEALED] [TIMEOUT <s>] [DISCOVERY_TIMEOUT <s>] [ENVIRONMENT <VAR=value>...])
#   pembrix_test_properties(<test> ROOM ... )   the same for a test made with add_test
#
# gtest_discover_tests flattens its PROPERTIES into one list, so a second label would shift every
# later property by one and drop RUN_SERIAL and TIMEOUT. The properties are therefore set by a
# file that CTest includes after the discovered tests, on every test of the target.
# SEALED runs each test through tests/support/sealed-run.sh, in a PID namespace of its own: for
# the tests that look for a running clamd among the machine's processes. The installed logger's
# folder is hidden there, so that each test's agent runs the logger the test gives it.
set(PEMBRIX_TEST_LAYERS unit integration e2e)

function(_pembrix_test_property_args out_var)
  cmake_parse_arguments(PT "SERIAL;SEALED" "ROOM;LAYER;TIMEOUT;DISCOVERY_TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT PT_ROOM)
    message(FATAL_ERROR "a test needs its ROOM")
  endif()
  if(NOT PT_LAYER IN_LIST PEMBRIX_TEST_LAYERS)
    message(FATAL_ERROR "a test's LAYER is one of ${PEMBRIX_TEST_LAYERS}, not '${PT_LAYER}'")
  endif()
  set(labels ${PT_ROOM} ${PT_LAYER} ${PT_LABELS})
  list(REMOVE_DUPLICATES labels)
  set(props "LABELS [==[${labels}]==]")
  if(PT_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  if(PT_TIMEOUT)
    string(APPEND props " TIMEOUT ${PT_TIMEOUT}")
  endif()
  if(PT_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${PT_ENVIRONMENT}]==]")
  endif()
  set(${out_var} "${props}" PARENT_SCOPE)
  set(${out_var}_DISCOVERY_TIMEOUT "${PT_DISCOVERY_TIMEOUT}" PARENT_SCOPE)
  set(${out_var}_SEALED "${PT_SEALED}" PARENT_SCOPE)
endfunction()

function(pembrix_gtests target)
  _pembrix_test_property_args(props ${ARGN})
  set(discovery 30)
  if(props_DISCOVERY_TIMEOUT)
    set(discovery ${props_DISCOVERY_TIMEOUT})
  endif()
  if(props_SEALED)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
                 "${CMAKE_SOURCE_DIR}/tests/support/sealed-run.sh;--hide;${PEMBRIX_LIBEXEC_DIR}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${discovery} TEST_LIST ${target}_TESTS)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

function(pembrix_test_properties test)
  cmake_parse_arguments(PT "SERIAL" "ROOM;LAYER;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT PT_ROOM OR NOT PT_LAYER IN_LIST PEMBRIX_TEST_LAYERS)
    message(FATAL_ERROR "${test}: a ROOM and a LAYER (${PEMBRIX_TEST_LAYERS}) are needed")
  endif()
  set(labels ${PT_ROOM} ${PT_LAYER} ${PT_LABELS})
  list(REMOVE_DUPLICATES labels)
  set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  if(PT_SERIAL)
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(PT_TIMEOUT)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${PT_TIMEOUT})
  endif()
  if(PT_ENVIRONMENT)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${PT_ENVIRONMENT}")
  endif()
endfunction()
