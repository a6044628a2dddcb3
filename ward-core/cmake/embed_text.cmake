# cmake -DINPUT=<file> -DOUTPUT=<source> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_text.cmake: writes a C++
# source whose function answers the file's bytes as a std::string_view (the bytes as hex escapes, so any text
# survives).
file(READ "${INPUT}" hex HEX)
# Lines of 32 bytes: a ";" after every 64 hex digits, then each digit pair as an escape, then the marks as breaks.
string(REGEX REPLACE "(................................................................)" "\\1;" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REPLACE ";" "\"\n    \"" escaped "${escaped}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nstd::string_view ${FUNCTION}()\n{\n    static constexpr char text[] =\n    \"${escaped}\";\n    return { text, sizeof text - 1 };\n}\n\n} // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
