# Writes OUTPUT, a C++ file defining `std::string_view FUNCTION()` (FUNCTION is namespace::name)
# that returns the bytes of INPUT exactly. Run by kiv_embed_text (kiv.cmake) with cmake -P.
string(REGEX MATCH "^(.+)::([A-Za-z_][A-Za-z0-9_]*)$" qualified "${FUNCTION}")
if(NOT qualified)
  message(FATAL_ERROR "FUNCTION must be namespace::name, not ${FUNCTION}")
endif()
set(namespace "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT} by cmake/embed_text.cmake: edit that file, not this one.\n"
  "#include <string_view>\n\n"
  "namespace ${namespace} {\n\n"
  "std::string_view ${name}();\n\n"
  "namespace {\n"
  "constexpr char embedded_bytes[] = {${bytes}'\\0'};\n"
  "} // namespace\n\n"
  "std::string_view ${name}() { return {embedded_bytes, sizeof embedded_bytes - 1}; }\n\n"
  "} // namespace ${namespace}\n")
