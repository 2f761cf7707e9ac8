# vov_add_module(<name> SOURCES <src>... [LINK_VLN])
#
# One CPython extension module of the package (voviride.<name>): built against the shared header
# directory, pybind11's headers and, with LINK_VLN, the solver library found through $ORIGIN/.libs.
function(vov_add_module name)
  cmake_parse_arguments(ARG "LINK_VLN" "" "SOURCES" ${ARGN})
  Python_add_library(${name} MODULE WITH_SOABI ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(${name} PRIVATE pybind11::headers)
  target_compile_options(${name} PRIVATE ${VOV_WARNINGS} -fvisibility=hidden)
  target_compile_definitions(${name} PRIVATE VOV_MODULE_NAME="${name}")
  if(ARG_LINK_VLN)
    target_link_libraries(${name} PRIVATE rirerevov140)
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${VOV_PKG_DIR}"
    BUILD_RPATH "$ORIGIN/.libs"
    INSTALL_RPATH "$ORIGIN/.libs"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${name} LIBRARY DESTINATION voviride)
endfunction()
