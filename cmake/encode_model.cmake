# protoc --encode reads standard input and writes standard output; this wraps it for the build.
execute_process(
  COMMAND "${PROTOC}" --encode=zyvo.ZYVOModel -I "${PROTO_DIR}" "${PROTO_DIR}/zyvo.proto"
  INPUT_FILE "${INPUT}"
  OUTPUT_FILE "${OUTPUT}"
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "cannot encode ${INPUT}: ${err}")
endif()
