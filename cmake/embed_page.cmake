# Writes a C++ source that holds every file of the page, and the application icon, as byte
# arrays. Run as a script: cmake -DMANIFEST=... -DICON=... -DOUTPUT=... -P embed_page.cmake
# MANIFEST has one line per file: "<page path>|<absolute file>".
function(_nimbra_mime path out)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  # "@" stands for "; " here: a semicolon would split the entry as a CMake list.
  set(types ".html=text/html@charset=utf-8" ".css=text/css@charset=utf-8" ".js=text/javascript@charset=utf-8"
            ".json=application/json" ".svg=image/svg+xml" ".png=image/png" ".ico=image/x-icon"
            ".woff2=font/woff2" ".woff=font/woff" ".ttf=font/ttf" ".jpg=image/jpeg" ".webp=image/webp")
  set(mime "application/octet-stream")
  foreach(entry IN LISTS types)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} key)
    if(key STREQUAL ext)
      math(EXPR start "${eq} + 1")
      string(SUBSTRING "${entry}" ${start} -1 mime)
    endif()
  endforeach()
  string(REPLACE "@" "; " mime "${mime}")
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

function(_nimbra_bytes file out)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" n)
  if(n EQUAL 0)
    set(${out} "0" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" body "${body}")
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} page_path)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${entry}" ${start} -1 file)
  _nimbra_mime("${page_path}" mime)
  _nimbra_bytes("${file}" bytes)
  file(SIZE "${file}" size)
  string(APPEND arrays "alignas(8) const char file_${index}[] = {\n${bytes}};\n")
  string(APPEND table "  {\"${page_path}\", \"${mime}\", {file_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
_nimbra_bytes("${ICON}" icon_bytes)
file(SIZE "${ICON}" icon_size)

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ui/ and icons/; do not edit.
#include \"app/embedded_assets.h\"

namespace {
${arrays}
const char icon_bytes[] = {\n${icon_bytes}};
const nimbra::platform::PageFile page_files[] = {
${table}};
}  // namespace

namespace nimbra {
std::span<const platform::PageFile> embedded_page_files() { return page_files; }
std::string_view embedded_app_icon() { return {icon_bytes, ${icon_size}}; }
}  // namespace nimbra
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
