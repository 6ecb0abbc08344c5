# Every file under resources/<folder>/ is carried in the executable. For each folder a source is
# generated that defines
#   const std::vector<agent::EmbeddedFile>& agent::embedded_<folder>();
# (declared in src/sys/embedded.hpp), listing the files by their path below resources/<folder>/.
file(GLOB embed_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/resources/*)
foreach(dir IN LISTS embed_dirs)
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(folder ${dir} NAME)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*)
  list(SORT files)
  set(body "")
  set(entries "")
  set(i 0)
  foreach(f IN LISTS files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(RELATIVE_PATH rel ${dir} ${f})
    file(READ ${f} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR len "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "static const char kData${i}[] = {${bytes} 0};\n")
    string(APPEND entries "      {\"${rel}\", std::string_view(kData${i}, ${len})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/embedded/embedded_${folder}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated from resources/${folder}/ at configure time.
#include \"sys/embedded.hpp\"
namespace agent {
namespace {
${body}}  // namespace
const std::vector<EmbeddedFile>& embedded_${folder}() {
  static const std::vector<EmbeddedFile> files = {
${entries}  };
  return files;
}
}  // namespace agent
")
  set(AGENT_EMBED_SOURCES_${folder} ${out})
endforeach()
