# Writes a C++ file that defines orvo::js_repl::<NAME>() as the text of INPUT.
file(READ "${INPUT}" text)
string(FIND "${text}" ")orvo_js\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}.\n#include \"js_repl/prelude.h\"\n\nnamespace orvo::js_repl {\nstd::string_view ${NAME}() {\n  static constexpr std::string_view text = R\"orvo_js(${text})orvo_js\";\n  return text;\n}\n}  // namespace orvo::js_repl\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
