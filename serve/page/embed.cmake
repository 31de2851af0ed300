# cmake -D OUTPUT=file.cc -D "FILES=a;b" -P embed.cmake: writes the files as byte arrays
# with their names and content types, for serve/page_assets.h. index.html is served at
# "/", api.html at "/api", the others at "/" and their name.
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  get_filename_component(ext "${file}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  else()
    message(FATAL_ERROR "embed.cmake: no content type for ${name}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kData${index}[] = {${bytes}0};\n")
  if(name STREQUAL "index.html")
    set(path "/")
  elseif(name STREQUAL "api.html")
    set(path "/api")
  else()
    set(path "/${name}")
  endif()
  string(APPEND table "    {\"${path}\", \"${type}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Written by serve/page/embed.cmake at build time.
#include \"serve/page_assets.h\"

namespace subject_serve {
namespace {
${body}}  // namespace

const std::vector<PageAsset>& page_assets() {
  static const std::vector<PageAsset> assets = {
${table}  };
  return assets;
}

}  // namespace subject_serve
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
