# Run at every build (cmake -P): records what this build was made from into
# OUT, rewriting it only when that changed, so an unchanged tree recompiles
# nothing. Without git or outside a repository it records the project's
# version alone and no commit time.
set(_describe "")
set(_commit_time "")
set(_clean 0)
find_program(_git git)
if(_git)
  execute_process(COMMAND ${_git} -C ${SRC} describe --tags --always --dirty
                  OUTPUT_VARIABLE _describe OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_describe "")
  endif()
  execute_process(COMMAND ${_git} -C ${SRC} log -1 --format=%cI
                  OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_commit_time "")
  endif()
  execute_process(COMMAND ${_git} -C ${SRC} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE _status RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _status STREQUAL "" AND NOT _commit_time STREQUAL "")
    set(_clean 1)
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9._+:-]" "" _describe "${_describe}")
string(REGEX REPLACE "[^0-9T:+.Z-]" "" _commit_time "${_commit_time}")
set(_text "// Generated at build time by cmake/build_info.cmake; not part of the source tree.
#include \"util/build_info.hpp\"

namespace util {
const char* buildVersion() { return \"${VERSION}\"; }
const char* buildDescribe() { return \"${_describe}\"; }
const char* buildCommitTime() { return \"${_commit_time}\"; }
bool buildTreeClean() { return ${_clean}; }
}  // namespace util
")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
