# Build step: turns the page files into one C++ source holding them as byte
# arrays, with the exact-name look-ups the resource provider walks.
# Called with -DOUTPUT=<file.cpp> -DFILE_LIST=<file that sets FILES to name=path
# pairs in table order>.
cmake_minimum_required(VERSION 3.22)
include("${FILE_LIST}")

set(arrays "")
set(entries "")
set(index 0)
foreach(pair IN LISTS FILES)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} fileName)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "Page file missing: ${path} (run npm ci in the source folder; tools/setup.sh does)")
    endif()
    # The resource name: the file name with every character outside A-Z, a-z, 0-9,
    # '_' and '.' left out and the dots made '_' ("Barlow-400.woff2" -> "Barlow400_woff2").
    string(REGEX REPLACE "[^A-Za-z0-9_.]" "" resourceName "${fileName}")
    string(REPLACE "." "_" resourceName "${resourceName}")
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "alignas(16) const unsigned char bytes${index}[] = {\n${bytes}0 };\n\n")
    string(APPEND entries "    { \"${resourceName}\", \"${fileName}\", bytes${index}, ${size} },\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the page files; do not edit.
#include \"editor/EmbeddedPage.h\"

#include <cstring>

namespace quillane
{
namespace
{
${arrays}const EmbeddedResource table[] = {
${entries}};
} // namespace

std::span<const EmbeddedResource> embeddedResources() noexcept
{
    return table;
}
} // namespace quillane
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
