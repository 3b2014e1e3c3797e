# Fixtures of the lifecycle end-to-end tests: lifecycle.dll (an application
# library that hands what it does not know to probe.dll) and
# lifecycle_tool.exe (Windows-side helper the tests start or name). Both land
# in this folder of the Windows tree, beside the probe.
add_library(lifecycle SHARED "${CMAKE_CURRENT_LIST_DIR}/lifecycle.cpp")
add_executable(lifecycle_tool "${CMAKE_CURRENT_LIST_DIR}/lifecycle_tool.cpp")
set_target_properties(lifecycle PROPERTIES PREFIX "")
foreach(target lifecycle lifecycle_tool)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
    target_compile_options(${target} PRIVATE ${mervax_warnings})
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
    target_link_options(${target} PRIVATE -s -static -static-libgcc -static-libstdc++)
endforeach()
target_compile_options(lifecycle_tool PRIVATE -municode)
target_link_options(lifecycle_tool PRIVATE -municode)
target_link_libraries(lifecycle_tool PRIVATE shell32)
