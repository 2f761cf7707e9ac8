# vov_add_module(<name> SOURCES <src>... [LINK_VLN])
#
# One CPython extension module of the package (voviride.<name>): built against the shared header
# directory, pybind11's headers and the module runtime (src/runtime, a static library of which
# every module carries its own copy, so each module's process-wide state is its own) and, with
# LINK_VLN, the solver library found through $ORIGIN/.libs.

if(NOT TARGET vov_runtime)
  file(GLOB VOV_RUNTIME_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/runtime/*.cpp")
  add_library(vov_runtime STATIC ${VOV_RUNTIME_SOURCES})
  target_include_directories(vov_runtime PUBLIC "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(vov_runtime PUBLIC pybind11::headers Python::Module)
  target_compile_options(vov_runtime PRIVATE ${VOV_WARNINGS} -fvisibility=hidden
                         -fvisibility-inlines-hidden)
  set_target_properties(vov_runtime PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

function(vov_add_module name)
  cmake_parse_arguments(ARG "LINK_VLN;NO_INSTALL" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  Python_add_library(${name} MODULE WITH_SOABI ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(${name} PRIVATE vov_runtime pybind11::headers)
  target_compile_options(${name} PRIVATE ${VOV_WARNINGS} -fvisibility=hidden
                         -fvisibility-inlines-hidden)
  target_compile_definitions(${name} PRIVATE VOV_MODULE_NAME="${name}")
  if(ARG_LINK_VLN)
    target_link_libraries(${name} PRIVATE rirerevov140)
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${VOV_PKG_DIR}")
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    BUILD_RPATH "$ORIGIN/.libs"
    INSTALL_RPATH "$ORIGIN/.libs"
    BUILD_WITH_INSTALL_RPATH ON)
  if(NOT ARG_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION voviride)
  endif()
endfunction()
