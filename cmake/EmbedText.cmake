# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P EmbedText.cmake
# Writes a C++ source that defines `const char SYMBOL[]` (the bytes of INPUT followed by a zero
# byte) and `const std::size_t SYMBOL_size` (the byte count without that zero), both at
# namespace scope with external linkage. Bytes are written as numbers, so the text may hold
# anything.
if(NOT INPUT OR NOT OUTPUT OR NOT SYMBOL)
  message(FATAL_ERROR "EmbedText.cmake needs INPUT, OUTPUT and SYMBOL")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(inputName "${INPUT}" NAME)
set(text "// Generated from ${inputName} by EmbedText.cmake: edit the source file instead.\n")
string(APPEND text "#include <cstddef>\n\n")
string(APPEND text "extern const char ${SYMBOL}[];\n")
string(APPEND text "extern const std::size_t ${SYMBOL}_size;\n\n")
string(APPEND text "const char ${SYMBOL}[] = {\n    ${bytes}0x00};\n")
string(APPEND text "const std::size_t ${SYMBOL}_size = ${size};\n")
# Rewritten only when the text differs, so an unchanged source rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
