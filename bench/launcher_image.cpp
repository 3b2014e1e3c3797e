// Reading a packed launcher's payload block for the benchmark, with the
// packer's own reader.
#include "launcher_image.h"

#include <zstd.h>

#include "tools/pack/host/pack_error.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/image/pe_writer.h"
#include "tools/pack/host/text_utf.h"

// Works in two steps with the packer's readers: the first finds the block and the PE alignments,
// the second takes the block apart from that offset. block_offset counts from the file's start, so
// decode_content must be given the same bytes again.
launcher_image read_launcher_image(const std::vector<unsigned char> &bytes)
{
    launcher_image image;
    try {
        const finished_launcher f = read_finished_launcher(bytes.data(), bytes.size());
        image.section_alignment = f.layout.section_alignment;
        image.file_alignment = f.layout.file_alignment;
        const size_t offset = static_cast<size_t>(f.block_offset);
        parsed_block block = parse_block(bytes.data() + offset, static_cast<size_t>(f.block_size));
        image.block_offset = offset;
        image.block_size = block.block_size;
        image.index_length = block.index_length;
        image.stream_length = block.stream_length;
        image.window_bytes = block.frame.window_size;
        // Entries of 100, 250 and 50 bytes make content_bytes 400, the length decode_content
        // allocates and fills.
        for (const block_entry &e : block.entries) {
            image.files.push_back({e.size, utf16_to_utf8(e.name)});
            image.content_bytes += e.size;
        }
    } catch (const pack_error &e) {
        // The packer's error becomes an image_error with its message kept, which is the type the
        // header promises.
        throw image_error(e.what());
    }
    return image;
}

std::vector<unsigned char> decode_content(const std::vector<unsigned char> &bytes, const launcher_image &image)
{
    std::vector<unsigned char> content(image.content_bytes);
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (context == nullptr)
        throw image_error("no memory for the decoder");
    // The stream follows the header and the index: an index of 1,000 bytes puts it 1,000 bytes
    // past the header's end.
    ZSTD_inBuffer input = {bytes.data() + image.block_offset + PAYLOAD_HEADER_BYTES + image.index_length,
                           static_cast<size_t>(image.stream_length), 0};
    ZSTD_outBuffer output = {content.data(), content.size(), 0};
    // The launcher reads exactly the content's length and never tests for
    // the frame's end: neither does this.
    while (output.pos < output.size) {
        size_t before_in = input.pos, before_out = output.pos;
        size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result)) {
            ZSTD_freeDCtx(context);
            throw image_error(std::string("the content stream does not decode: ") + ZSTD_getErrorName(result));
        }
        // A call that neither takes input nor gives output means the stream ran out early. The
        // loop has no other exit for that case, as the decoder reports no error when it merely
        // wants more input.
        if (input.pos == before_in && output.pos == before_out) {
            ZSTD_freeDCtx(context);
            throw image_error("the content stream ends before the index's sizes are met");
        }
    }
    ZSTD_freeDCtx(context);
    return content;
}
