# Turns protobuf text-format model files (.pbtxt) into binary model files at build time, so tests
# and examples keep their models readable. A file SRC_DIR/a/b.pbtxt becomes OUT_DIR/a/b.zyvo;
# a file named model.pbtxt becomes model.zyvo, which the model repository's layout expects.
function(zyvo_encode_models target src_dir out_dir)
  file(GLOB_RECURSE texts CONFIGURE_DEPENDS "${src_dir}/*.pbtxt")
  set(outputs "")
  foreach(text IN LISTS texts)
    file(RELATIVE_PATH rel "${src_dir}" "${text}")
    string(REGEX REPLACE "\\.pbtxt$" ".zyvo" rel_out "${rel}")
    set(binary "${out_dir}/${rel_out}")
    get_filename_component(binary_dir "${binary}" DIRECTORY)
    add_custom_command(
      OUTPUT "${binary}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${binary_dir}"
      COMMAND ${CMAKE_COMMAND}
              -DPROTOC=$<TARGET_FILE:protobuf::protoc>
              -DPROTO_DIR=${PROJECT_SOURCE_DIR}/proto
              -DINPUT=${text} -DOUTPUT=${binary}
              -P ${PROJECT_SOURCE_DIR}/cmake/encode_model.cmake
      DEPENDS "${text}" "${PROJECT_SOURCE_DIR}/proto/zyvo.proto" "${PROJECT_SOURCE_DIR}/cmake/encode_model.cmake"
      COMMENT "Encoding model ${rel}"
      VERBATIM)
    list(APPEND outputs "${binary}")
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
