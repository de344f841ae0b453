# noctil_wire: the extension's datagram writer, message serialiser, step records and utilities, and
# the connection list, connection-text and URL masking of the call recorders.
# Pure C++ (no interpreter headers), so it is built and tested without PHP; the extension links it.
set(NOCTIL_WIRE_DIR "${CMAKE_CURRENT_LIST_DIR}")
get_filename_component(NOCTIL_INTERCEPT_DIR "${CMAKE_CURRENT_LIST_DIR}/../intercept" ABSOLUTE)
set(NOCTIL_WIRE_SOURCES
  "${NOCTIL_WIRE_DIR}/message.cpp"
  "${NOCTIL_WIRE_DIR}/request_text.cpp"
  "${NOCTIL_WIRE_DIR}/step_record.cpp"
  "${NOCTIL_WIRE_DIR}/trace_header.cpp"
  "${NOCTIL_WIRE_DIR}/udp_writer.cpp"
  "${NOCTIL_WIRE_DIR}/util.cpp"
  "${NOCTIL_INTERCEPT_DIR}/connection_list.cpp"
  "${NOCTIL_INTERCEPT_DIR}/connection_mask.cpp"
  "${NOCTIL_INTERCEPT_DIR}/url_mask.cpp")
set(NOCTIL_WIRE_TESTS
  "${NOCTIL_WIRE_DIR}/message_test.cpp"
  "${NOCTIL_WIRE_DIR}/request_text_test.cpp"
  "${NOCTIL_WIRE_DIR}/step_record_test.cpp"
  "${NOCTIL_WIRE_DIR}/trace_header_test.cpp"
  "${NOCTIL_WIRE_DIR}/udp_writer_test.cpp"
  "${NOCTIL_WIRE_DIR}/util_test.cpp"
  "${NOCTIL_INTERCEPT_DIR}/connection_list_test.cpp"
  "${NOCTIL_INTERCEPT_DIR}/connection_mask_test.cpp"
  "${NOCTIL_INTERCEPT_DIR}/url_mask_test.cpp")

add_library(noctil_wire STATIC ${NOCTIL_WIRE_SOURCES})
set_target_properties(noctil_wire PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(noctil_wire PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(noctil_wire PUBLIC ZLIB::ZLIB)

# The tests check the project-code reading against the agent's own Decimal reader in tessel.
noctil_add_tests(php_noctil_wire_test "${NOCTIL_WIRE_TESTS}" noctil_wire tessel)
