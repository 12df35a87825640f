# The layering check: the libraries of the tree depend on the ones below them only.
#
#   cmake -DROOT=<source tree> [-DLINKS=<file>] -P CheckLayering.cmake
#
# Every source and header below a library folder may include only files of its own folder
# and of the folders it stands on; every link edge between the project's libraries (LINKS:
# lines "from-folder to-folder target dependency", written at configure time) must point the same way. The
# order is platform <- corelib <- writefilter <- frameworklib <- printserver <- operator <-
# app; machine stands on frameworklib and canopen; canopen stands on corelib, upgrade on
# writefilter (its automatic upgrade asks the filter's state and commits through it; the
# framework calls upgrade's C entry).
# tools/, tests/ and bench/ are above everything: no library includes them.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "CheckLayering: ROOT (the source tree) is not set")
endif()

# What each folder may depend on (already closed over: a folder lists everything below it).
# The framework calls the upgrade library's C entry, which stands on the write-filter library's
# C entry and corelib, so upgrade sits below the framework, above writefilter.
set(below_platform "")
set(below_corelib platform)
set(below_writefilter corelib platform)
set(below_canopen corelib platform)
set(below_upgrade writefilter corelib platform)
set(below_frameworklib writefilter upgrade corelib platform)
set(below_printserver frameworklib writefilter upgrade corelib platform)
set(below_operator printserver frameworklib writefilter upgrade corelib platform)
set(below_machine frameworklib writefilter upgrade corelib platform canopen)
set(below_app operator printserver frameworklib writefilter corelib platform machine canopen upgrade)
set(folders platform corelib writefilter frameworklib printserver operator canopen upgrade machine app)
set(upper tools tests bench)

# Edges still being taken apart, each "from>to" with the work that removes it. Nothing else
# may be added here (none is left).
set(tolerated_until_removed "")

set(violations "")

function(check_edge from to where)
  if(from STREQUAL to)
    return()
  endif()
  list(FIND folders "${to}" known)
  list(FIND upper "${to}" above)
  if(known EQUAL -1 AND above EQUAL -1)
    return()
  endif()
  list(FIND below_${from} "${to}" ok)
  list(FIND tolerated_until_removed "${from}>${to}" waived)
  if(ok EQUAL -1 AND waived EQUAL -1)
    set(violations "${violations}  ${from} -> ${to}: ${where}\n" PARENT_SCOPE)
  endif()
endfunction()

foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp" "${ROOT}/${folder}/*.cpp"
       "${ROOT}/${folder}/*.cc" "${ROOT}/${folder}/*.c")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^/\">]+)/.*$" "\\1" to "${line}")
      file(RELATIVE_PATH rel "${ROOT}" "${f}")
      string(STRIP "${line}" line)
      check_edge(${folder} "${to}" "${rel} (${line})")
    endforeach()
  endforeach()
endforeach()

if(LINKS)
  if(NOT EXISTS "${LINKS}")
    message(FATAL_ERROR "CheckLayering: link list ${LINKS} not found (configure the build first)")
  endif()
  file(STRINGS "${LINKS}" edges)
  foreach(edge IN LISTS edges)
    string(REPLACE " " ";" parts "${edge}")
    list(LENGTH parts n)
    if(n LESS 4)
      continue()
    endif()
    list(GET parts 0 from)
    list(GET parts 1 to)
    list(GET parts 2 target)
    list(GET parts 3 dep)
    check_edge(${from} ${to} "target ${target} links ${dep}")
  endforeach()
endif()

if(violations)
  message(FATAL_ERROR "Upward dependencies between libraries:\n${violations}")
endif()
message(STATUS "Layering holds")
