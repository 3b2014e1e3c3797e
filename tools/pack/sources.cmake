# The packer's sources that build for any host, by folder: cli/ (the
# command line), folder/ (what a folder holds and how it is named), block/
# (the payload block), image/ (reading and writing launcher images),
# dependencies/ (what the application loads) and host/ (files, processors,
# output, progress). Each tree adds its half of the host seam
# (host/host_files_posix.cpp and host/processors_posix.cpp, or their _win32
# forms).
set(mervax_pack_portable_sources
    block/payload_block.cpp block/block_digests.cpp
    dependencies/dependency_check.cpp dependencies/dll_folders.cpp dependencies/pe_dependencies.cpp
    dependencies/system_libraries.cpp
    folder/app_folder.cpp folder/entry_order.cpp folder/excludes.cpp folder/library_choice.cpp
    folder/name_case.cpp folder/path_spec_check.cpp
    host/host_files.cpp host/output_file.cpp host/pack_error.cpp host/progress.cpp
    image/pe_image.cpp image/pe_layout.cpp image/pe_writer.cpp image/finished_launcher.cpp image/resource_tree.cpp
    image/version_resource.cpp image/version_fields.cpp image/manifest_level.cpp image/program_settings.cpp
    # The index checksum, one definition with the launcher's (payload/).
    ../../payload/index_checksum.cpp
    # The cache's entry digests and identifier, likewise.
    ../../payload/entry_digests.cpp)
# The command line, which every build of the packer program compiles (the
# packer of each tree and the test packer around a foreign image); main.cpp
# has main().
set(mervax_pack_cli_sources cli/main.cpp cli/options.cpp cli/pack_commands.cpp cli/list_command.cpp)
