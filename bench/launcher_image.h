// Reading a packed launcher as the benchmark needs it: where its payload block
// lies, the block's index and content stream, and the PE alignments that
// decide whether Wine maps the image from the file or copies it into private
// memory. The packer's readers do the reading; this is the benchmark's view
// of it. Host-side only; nothing here runs the launcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/image/image_bytes.h" // image_error

struct indexed_file {
    uint64_t size = 0;
    std::string name; // UTF-8, '\' between components, as the index holds it
};

struct launcher_image {
    size_t block_offset = 0; // of the block's first byte in the file
    uint64_t block_size = 0;
    uint64_t index_length = 0;
    uint64_t stream_length = 0;
    std::vector<indexed_file> files;
    uint64_t content_bytes = 0;
    uint32_t file_alignment = 0;
    uint32_t section_alignment = 0;
    uint64_t window_bytes = 0; // the window the content stream's frame declares
};

// Parses bytes of a packed launcher. Throws image_error when they hold no
// finished launcher (a Windows image whose launcher descriptor names a
// block in its read-only data), or when the block's header, index or
// trailer break the payload format's rules.
launcher_image read_launcher_image(const std::vector<unsigned char> &bytes);

// Decodes the whole content stream into one buffer and checks that it is
// exactly as long as the index's sizes add up to.
std::vector<unsigned char> decode_content(const std::vector<unsigned char> &bytes, const launcher_image &image);
