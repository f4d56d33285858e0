# Script mode: writes OUT, a C++ source holding every file of UI_DIR as a
# byte array, listed by uiAssets() (console/assets.h) under its path relative
# to UI_DIR with "/" separators.
if(EXISTS ${UI_DIR})
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${UI_DIR} ${UI_DIR}/*)
else()
  set(_files)
endif()
list(FILTER _files EXCLUDE REGEX "(^|/)\\.[^/]*$")
list(SORT _files)

set(_arrays "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  file(READ ${UI_DIR}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  if(_size EQUAL 0)
    set(_bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    # Break the initialiser into lines so the compiler's diagnostics stay usable.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
  endif()
  string(APPEND _arrays "const unsigned char kFile${_i}[] = {\n${_bytes}\n};\n")
  string(APPEND _table "      {\"${_f}\", kFile${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_src "// Generated from ui/ by embed_ui.cmake. Do not edit.
#include \"console/assets.h\"

namespace vw::console {
namespace {
${_arrays}}  // namespace

const std::vector<Asset>& uiAssets() {
  static const std::vector<Asset> assets = {
${_table}  };
  return assets;
}

}  // namespace vw::console
")

file(WRITE ${OUT} "${_src}")
