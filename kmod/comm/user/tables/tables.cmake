# Constant tables generated from the data files in this folder at build
# time; included by the libcomm list after the library is defined.
# qor_generated_table() is also used by other libraries for their tables.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QOR_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "Python for the table generator")
set(QOR_TABLE_GEN ${CMAKE_CURRENT_LIST_DIR}/gen_tables.py CACHE INTERNAL "Table generator")

# qor_generated_table(<target> <mode> <data file> <output .cpp> [headers...])
function(qor_generated_table target mode input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${QOR_PYTHON} ${QOR_TABLE_GEN} ${mode} ${input} ${output} ${ARGN}
    DEPENDS ${input} ${QOR_TABLE_GEN}
    COMMENT "Generating ${output}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

qor_generated_table(libcomm status ${CMAKE_CURRENT_LIST_DIR}/status_codes.txt
                    ${CMAKE_CURRENT_BINARY_DIR}/status_text.cpp)
qor_generated_table(libcomm trace ${CMAKE_CURRENT_LIST_DIR}/trace_events.txt
                    ${CMAKE_CURRENT_BINARY_DIR}/trace_event_names.cpp)
