// The platform-independent half of the host file rules: the kinds' names,
// the output checks over the platform's file_status_of, and the whole-file
// writer over the platform's piece writer.
#include "tools/pack/host/host_files.h"

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/pack_error.h"

// Decides whether an output path may be written, by the kind of what stands there and then by its
// identity. Both refusals are thrown as pack_error, so returning normally means the path passed.
// The writer at the end calls none of these checks itself, so a caller that wants them runs them
// first.
const char *file_kind_text(file_kind kind)
{
    switch (kind) {
    case file_kind::missing:
        return "missing";
    case file_kind::regular:
        return "a regular file";
    case file_kind::directory:
        return "a directory";
    case file_kind::symbolic_link:
        return "a symbolic link";
    case file_kind::fifo:
        return "a FIFO";
    case file_kind::character_device:
        return "a character device";
    case file_kind::block_device:
        return "a block device";
    case file_kind::socket:
        return "a socket";
    case file_kind::other:
        break;
    }
    // Reached for file_kind::other and for a value outside the enum; the text has to read on after
    // "it is ".
    return "not a regular file";
}

static void refuse_unless_replaceable(const std::string &path, const file_status &status)
{
    if (status.kind != file_kind::missing && status.kind != file_kind::regular)
        throw pack_error("refusing to write " + shown_name(path) + ": it is " + file_kind_text(status.kind) +
                         "; the output may only replace a regular file");
}

void refuse_unless_replaceable(const std::string &path)
{
    refuse_unless_replaceable(path, file_status_of(path, false));
}

void check_output_path(const std::string &output, const std::vector<input_file> &inputs)
{
    // One status serves the kind check and both identity comparisons, so they judge the same
    // observation.
    const file_status status = file_status_of(output, false);
    refuse_unless_replaceable(output, status);
    // With nothing at the path, there is no identity to compare.
    if (status.kind == file_kind::missing)
        return;
    // Comparing identities instead of path text also catches an input spelled differently.
    for (const input_file &input : inputs)
        if (input.identity == status.identity)
            throw pack_error("refusing to write " + shown_name(output) + ": it is the input " + input.shown +
                             ", which the packer reads");
    const std::string own = own_executable_path();
    // An unknown own path skips the last check instead of refusing the output.
    if (own.empty())
        return;
    const file_status packer = file_status_of(own, true);
    if (packer.kind != file_kind::missing && packer.identity == status.identity)
        throw pack_error("refusing to write " + shown_name(output) + ": it is the packer's own executable");
}

void write_file_replacing(const std::string &path, const std::vector<unsigned char> &bytes, bool executable)
{
    // Empty bytes still make one piece, of length zero, whose pointer may be null.
    write_pieces_replacing(path, {{bytes.data(), bytes.size()}}, executable);
}
