# Writes OUT, a header defining QUELLVAR_SOURCE_HASH: the SHA-256 of the
# sources named in SOURCES ("|" between them), so that two builds of different code
# never carry the same build id. OUT is rewritten only when the hash
# changes, so that nothing rebuilds for nothing.
set(all "")
string(REPLACE "|" ";" SOURCES "${SOURCES}")
list(SORT SOURCES)
foreach(file IN LISTS SOURCES)
  file(SHA256 "${file}" one)
  get_filename_component(name "${file}" NAME)
  string(APPEND all "${name}:${one}\n")
endforeach()
string(SHA256 hash "${all}")
string(SUBSTRING "${hash}" 0 16 hash)
set(text "#define QUELLVAR_SOURCE_HASH \"${hash}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
