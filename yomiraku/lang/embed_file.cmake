# Turns one file into a C++ source that holds its exact bytes, so resources need no Qt resource
# compiler and reach the Qt-free core unchanged. Run as:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DSYMBOL=<name> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
# Sixteen bytes a line keeps the generated source readable in a debugger.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${name}; edit that file instead.
#include \"lang/embedded_file.h\"

namespace Yomiraku {
namespace {
// A trailing zero keeps the array non-empty for an empty file; it is not counted in the size.
const unsigned char kBytes[] = {
${bytes}0x00};
} // namespace
extern const EmbeddedFile ${SYMBOL} = {kBytes, sizeof kBytes - 1};
} // namespace Yomiraku
")
# Only touch the output when it changed, so an unchanged resource does not rebuild the library.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
