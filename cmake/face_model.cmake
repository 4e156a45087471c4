# Embeds a trained face-detection table (vpp/face/face_model.h): the file
# holds the 85256 parameter bytes, then 104 offsets and 104 scales as
# little-endian floats, 86088 bytes in all. Any other size is refused here;
# a scale that is zero or not finite, or an offset that is not finite, is
# refused by the compiler (static_assert in vpp/face/face_model.cpp).
#
#   cmake -DFACE_MODEL_IN=<table> -DFACE_MODEL_OUT=<face_model_data.inc> -P cmake/face_model.cmake
# or, from a CMakeLists.txt, include() it and call vantor_write_face_model(<in> <out>).

function(vantor_write_face_model in out)
  if(NOT EXISTS "${in}")
    message(FATAL_ERROR "face model: ${in} does not exist")
  endif()
  file(SIZE "${in}" size)
  if(NOT size EQUAL 86088)
    message(FATAL_ERROR "face model: ${in} has ${size} bytes; a table of this detector has 86088 "
                        "(85256 parameter bytes, 104 offsets, 104 scales)")
  endif()
  file(READ "${in}" hex HEX)
  string(SUBSTRING "${hex}" 0 170512 bytes)
  string(SUBSTRING "${hex}" 170512 832 offsets)
  string(SUBSTRING "${hex}" 171344 832 scales)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  # Little-endian words: bytes b0 b1 b2 b3 become 0xb3b2b1b0.
  set(words "")
  foreach(part offsets scales)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])"
                         "0x\\4\\3\\2\\1u," ${part} "${${part}}")
  endforeach()
  file(WRITE "${out}"
       "// Generated from ${in} by cmake/face_model.cmake.\n"
       "#pragma once\n#include <cstdint>\n"
       "inline constexpr uint8_t kFaceModelBytes[85256] = {${bytes}};\n"
       "inline constexpr uint32_t kFaceModelOffsetBits[104] = {${offsets}};\n"
       "inline constexpr uint32_t kFaceModelScaleBits[104] = {${scales}};\n")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND FACE_MODEL_IN)
  vantor_write_face_model("${FACE_MODEL_IN}" "${FACE_MODEL_OUT}")
endif()
