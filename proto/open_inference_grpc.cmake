# Generated message and service classes of the inference gRPC schema: library zyvo_oip_grpc.
# The project includes them as "proto/open_inference_grpc.pb.h" and
# "proto/open_inference_grpc.grpc.pb.h"; the generated sources include each other by bare name.
find_package(gRPC CONFIG REQUIRED)

set(ZYVO_OIP_PROTO "${CMAKE_CURRENT_SOURCE_DIR}/open_inference_grpc.proto")
set(ZYVO_OIP_OUT "${CMAKE_CURRENT_BINARY_DIR}")
set(ZYVO_OIP_GENERATED
    "${ZYVO_OIP_OUT}/open_inference_grpc.pb.cc"
    "${ZYVO_OIP_OUT}/open_inference_grpc.pb.h"
    "${ZYVO_OIP_OUT}/open_inference_grpc.grpc.pb.cc"
    "${ZYVO_OIP_OUT}/open_inference_grpc.grpc.pb.h")

add_custom_command(
  OUTPUT ${ZYVO_OIP_GENERATED}
  COMMAND $<TARGET_FILE:protobuf::protoc>
          --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
          --cpp_out=${ZYVO_OIP_OUT}
          --grpc_out=${ZYVO_OIP_OUT}
          --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
          ${ZYVO_OIP_PROTO}
  DEPENDS "${ZYVO_OIP_PROTO}"
  COMMENT "Generating the inference gRPC classes"
  VERBATIM)

add_library(zyvo_oip_grpc STATIC ${ZYVO_OIP_GENERATED})
target_include_directories(zyvo_oip_grpc SYSTEM PUBLIC "${ZYVO_OIP_OUT}" "${PROJECT_BINARY_DIR}")
target_compile_options(zyvo_oip_grpc PRIVATE ${ZYVO_GENERATED_OPTIONS})
target_link_libraries(zyvo_oip_grpc PUBLIC gRPC::grpc++ protobuf::libprotobuf)
