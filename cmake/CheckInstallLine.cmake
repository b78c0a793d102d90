# The apt-get line that README.md carries is the one scripts/sim and
# scripts/test print (scripts/packages --line), and it brings exactly the
# packages of docs/dependencies.md's table.
#   cmake -DSOURCE_DIR=<tree> -P CheckInstallLine.cmake
execute_process(COMMAND ${SOURCE_DIR}/scripts/packages --line OUTPUT_VARIABLE SCRIPT_LINE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE STATUS)
if(NOT STATUS EQUAL 0)
  message(FATAL_ERROR "scripts/packages --line failed")
endif()

file(STRINGS ${SOURCE_DIR}/README.md README_LINES REGEX "^apt-get install ")
list(LENGTH README_LINES COUNT)
if(NOT COUNT EQUAL 1)
  message(FATAL_ERROR "README.md carries ${COUNT} apt-get lines, not one")
endif()
if(NOT README_LINES STREQUAL SCRIPT_LINE)
  message(FATAL_ERROR "README.md's line:\n  ${README_LINES}\nscripts/packages --line:\n  ${SCRIPT_LINE}")
endif()

# The table's last column: `package`, `one`, `two` or `lib`; `llvm` (...).
file(STRINGS ${SOURCE_DIR}/docs/dependencies.md ROWS REGEX "^\\| .* \\| `")
set(TABLE)
foreach(ROW ${ROWS})
  string(REGEX REPLACE "^.*\\| ([^|]*) \\|$" "\\1" LAST "${ROW}")
  string(REGEX MATCHALL "`[^`]+`" NAMES "${LAST}")
  foreach(NAME ${NAMES})
    string(REPLACE "`" "" NAME "${NAME}")
    list(APPEND TABLE ${NAME})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES TABLE)
list(SORT TABLE)
string(REPLACE "apt-get install " "" LINE_PACKAGES "${SCRIPT_LINE}")
separate_arguments(LINE_PACKAGES)
list(SORT LINE_PACKAGES)
if(NOT TABLE STREQUAL LINE_PACKAGES)
  message(FATAL_ERROR "docs/dependencies.md's packages: ${TABLE}\nthe line's: ${LINE_PACKAGES}")
endif()
list(LENGTH TABLE COUNT)
message(STATUS "one line, ${COUNT} packages, in README.md, the scripts and the table")
