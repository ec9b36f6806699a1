# Run with `cmake -P` on every build: records the fixed values and the git
# state of SOURCE_DIR into OUTPUT from TEMPLATE. configure_file leaves OUTPUT
# untouched when nothing changed, so only a new commit or a change between a
# clean and a modified tree recompiles the one generated file.
#
# Inputs: GIT (may be empty), SOURCE_DIR, VERSION, COMMIT, DATE, TEMPLATE, OUTPUT.

set(vcs_revision "")
set(vcs_time "")
set(vcs_modified "")

if(GIT)
  execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(vcs_revision "${out}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
              "${GIT}" -C "${SOURCE_DIR}" -c log.showsignature=false log -1
              "--format=%cd" "--date=format-local:%Y-%m-%dT%H:%M:%SZ"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(vcs_time "${out}")
    endif()
    # --no-optional-locks: a build must never hold the index lock while
    # someone commits in the same tree.
    execute_process(
      COMMAND "${GIT}" -C "${SOURCE_DIR}" --no-optional-locks status --porcelain
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
    if(rc EQUAL 0)
      if(out STREQUAL "")
        set(vcs_modified "false")
      else()
        set(vcs_modified "true")
      endif()
    endif()
  endif()
endif()

# The values land in C++ string literals.
function(record_literal name value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${name} "${value}" PARENT_SCOPE)
endfunction()

record_literal(RECORD_VERSION "${VERSION}")
record_literal(RECORD_COMMIT "${COMMIT}")
record_literal(RECORD_DATE "${DATE}")
record_literal(RECORD_VCS_REVISION "${vcs_revision}")
record_literal(RECORD_VCS_TIME "${vcs_time}")
record_literal(RECORD_VCS_MODIFIED "${vcs_modified}")

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
