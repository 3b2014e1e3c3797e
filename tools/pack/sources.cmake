# The packer's sources that build for any host; each tree adds its half of
# the host seam (host_files_posix.cpp and processors_posix.cpp, or their
# _win32 forms).
set(mervax_pack_portable_sources
    app_folder.cpp dependency_check.cpp entry_order.cpp excludes.cpp host_files.cpp library_choice.cpp name_case.cpp
    output_file.cpp pack_error.cpp path_spec_check.cpp payload_block.cpp pe_dependencies.cpp pe_image.cpp
    pe_writer.cpp progress.cpp resource_tree.cpp system_libraries.cpp version_fields.cpp
    # The index checksum, one definition with the launcher's (payload/).
    ../../payload/index_checksum.cpp)
