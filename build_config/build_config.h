// The build-time values of one application, as the packer wrote them into
// the launcher descriptor of a completed image: the payload block (read in
// place in the mapped image), its size, and the target directory's path
// spec and the product and version texts, and the check of them all. Test
// programs define their own values.
#pragma once

#include <stdint.h>

// The payload block and payload_block_size; NULL and 0 in a prebuilt image
// that was never completed, which the payload reader refuses with the
// header error.
const unsigned char *payload_block(void);
uint64_t payload_block_size(void);
// Whether the descriptor is the one the packer wrote: its magic, layout
// version and reserved bits as they must be, the block and every text it
// names inside the image's read-only sections, each text ending in its NUL
// unit, and its checksum (payload/index_checksum.h) over itself, the texts
// and the block's header and index as it reads them. False in a prebuilt
// image. Nothing below may be used before this has said true: a damaged
// field may name any address.
bool build_descriptor_intact(void);
// The descriptor's checksum (payload/index_checksum.h: over the descriptor,
// its texts, the digest table and the block's header and index), copied
// into checksum; all zero in a prebuilt image.
void build_index_checksum(unsigned char checksum[32]);
// NUL-terminated texts; never NULL.
const wchar_t *build_target_spec(void);
const wchar_t *build_product_name(void);
const wchar_t *build_version_text(void);
// The descriptor's launcher_option bits (payload/descriptor.h); 0 in a
// prebuilt image.
uint32_t build_options(void);
// With LAUNCHER_OPTION_CACHE: the cache's path spec (the default one when
// the descriptor carries none), and the entry digest table
// (payload/entry_digests.h), NULL with *bytes 0 when there is none.
const wchar_t *build_cache_spec(void);
const unsigned char *build_entry_digests(uint32_t *bytes);
