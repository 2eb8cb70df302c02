# Constant tables generated from the data files in this folder at build
# time; included by the libcomm list after the library is defined.
# qor_generated_table() is also used by other libraries for their tables.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QOR_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "Python for the table generator")
set(QOR_TABLE_GEN ${CMAKE_CURRENT_LIST_DIR}/gen_tables.py CACHE INTERNAL "Table generator")
set(QOR_GEN_BASE ${PROJECT_SOURCE_DIR}/cmake/gen/qorgen.py CACHE INTERNAL "Shared base of the table generators")

# qor_generated_table(<target> <mode> <data file> <output .cpp> [headers...])
function(qor_generated_table target mode input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${QOR_PYTHON} ${QOR_TABLE_GEN} ${mode} ${input} ${output} ${ARGN}
    DEPENDS ${input} ${QOR_TABLE_GEN} ${QOR_GEN_BASE}
    COMMENT "Generating ${output}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

qor_generated_table(libcomm status ${CMAKE_CURRENT_LIST_DIR}/status_codes.txt
                    ${CMAKE_CURRENT_BINARY_DIR}/status_text.cpp)
qor_generated_table(libcomm trace ${CMAKE_CURRENT_LIST_DIR}/trace_events.txt
                    ${CMAKE_CURRENT_BINARY_DIR}/trace_event_names.cpp)

# Command codes of the control device (a public header of libcomm) and the
# ioxlat name table, from one list of names in code order.
set(QOR_IOCTL_GEN_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/include)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ioctl_names.cpp ${QOR_IOCTL_GEN_INCLUDE}/qor_ioctl_cmds.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_IOCTL_GEN_INCLUDE}
  COMMAND ${QOR_PYTHON} ${QOR_TABLE_GEN} ioctl ${CMAKE_CURRENT_LIST_DIR}/ioctl_cmds.txt
          ${CMAKE_CURRENT_BINARY_DIR}/ioctl_names.cpp ${QOR_IOCTL_GEN_INCLUDE}/qor_ioctl_cmds.h
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ioctl_cmds.txt ${QOR_TABLE_GEN} ${QOR_GEN_BASE}
  COMMENT "Generating the control-device command table"
  VERBATIM)
add_custom_target(libcomm_ioctl_cmds DEPENDS ${QOR_IOCTL_GEN_INCLUDE}/qor_ioctl_cmds.h)
target_sources(libcomm PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/ioctl_names.cpp
                               ${QOR_IOCTL_GEN_INCLUDE}/qor_ioctl_cmds.h)
target_include_directories(libcomm PUBLIC ${QOR_IOCTL_GEN_INCLUDE})
add_dependencies(libcomm libcomm_ioctl_cmds)
