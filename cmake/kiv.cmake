# Small helpers so each area's CMakeLists.txt stays a few lines long.

# kiv_library(NAME area SOURCES ... DEPS ...): a static library kiv_<area> with alias kiv::<area>.
function(kiv_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(kiv_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(kiv::${ARG_NAME} ALIAS kiv_${ARG_NAME})
  target_include_directories(kiv_${ARG_NAME} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(kiv_${ARG_NAME} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KIV_CORE_LIBRARIES kiv_${ARG_NAME})
endfunction()

# kiv_test(NAME name SOURCES ... DEPS ... [TEST_TRUST_ANCHORS]): one GoogleTest executable, its
# tests registered with CTest, with the shared test helpers (core/test_support) linked in. TEST_TRUST_ANCHORS makes its HTTP clients also trust the PEM file
# named by KIV_TEST_EXTRA_CA_PEM (see core/http/CMakeLists.txt); no other program can.
function(kiv_test)
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST_TRUST_ANCHORS" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if(ARG_TEST_TRUST_ANCHORS)
    target_link_libraries(${ARG_NAME} PRIVATE kiv_http_test_trust_anchors)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} kiv_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()

# kiv_embed_text(TARGET target FILE file FUNCTION namespace::name): compiles the bytes of a text
# file into `target` as `std::string_view namespace::name()`, so that a text the program writes
# lives in one file, which the code embeds and its tests read. It is embedded again whenever the
# file changes.
set(KIV_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake")
function(kiv_embed_text)
  cmake_parse_arguments(ARG "" "TARGET;FILE;FUNCTION" "" ${ARGN})
  get_filename_component(input "${ARG_FILE}" ABSOLUTE)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" name)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DFUNCTION=${ARG_FUNCTION}"
            -P "${KIV_EMBED_TEXT_SCRIPT}"
    DEPENDS "${input}" "${KIV_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${output}")
endfunction()
