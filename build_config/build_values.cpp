// Reading the launcher descriptor that the packer filled in: addresses are
// RVAs from the image's own base, so the values hold wherever the loader
// maps the image. What the descriptor names is trusted as the image itself
// is: the packer checked it when it wrote the file.
#include "build_config/build_config.h"

#include <stddef.h>
#include <windows.h>

#include "payload/descriptor.h"
#include "payload/entry_digests.h"
#include "payload/format.h"

extern "C" const launcher_descriptor launcher_descriptor_record;
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The compiler sees the record's initial values (all zero but the magic)
// only in prebuilt_record.cpp, so it cannot fold them into the reads here;
// reading through volatile keeps that true should the two files ever be
// optimised together (link-time optimisation), which would otherwise turn
// every launcher into one without a payload.
static uint32_t descriptor_u32(const uint32_t *field)
{
    return *(const volatile uint32_t *)field;
}

static uint64_t descriptor_u64(const uint64_t *field)
{
    return *(const volatile uint64_t *)field;
}

static const unsigned char *at_rva(uint32_t rva)
{
    return (const unsigned char *)&__ImageBase + rva;
}

// RVA 0 is the image's own headers, never a text: the descriptor was not
// filled in.
static const wchar_t *descriptor_text(const uint32_t *rva_field, const wchar_t *unfilled)
{
    uint32_t rva = descriptor_u32(rva_field);
    if (rva == 0)
        return unfilled;
    return (const wchar_t *)at_rva(rva);
}

uint64_t payload_block_size(void)
{
    return descriptor_u64(&launcher_descriptor_record.block_size);
}

const unsigned char *payload_block(void)
{
    if (payload_block_size() == 0)
        return NULL;
    return at_rva(descriptor_u32(&launcher_descriptor_record.block_rva));
}

// Byte by byte through volatile, for the reason above; all zero in a
// prebuilt image, which has no payload for it to match.
void build_index_checksum(unsigned char checksum[32])
{
    for (size_t i = 0; i < sizeof launcher_descriptor_record.index_checksum; i++)
        checksum[i] = *(const volatile uint8_t *)&launcher_descriptor_record.index_checksum[i];
}

// An image that was never completed still expands the default spec, so the
// run goes on to the payload and ends there with the header error rather
// than on a spec made of the image's headers.
const wchar_t *build_target_spec(void)
{
    return descriptor_text(&launcher_descriptor_record.target_spec_rva, DEFAULT_TARGET_SPEC_WIDE);
}

const wchar_t *build_product_name(void)
{
    return descriptor_text(&launcher_descriptor_record.product_rva, L"");
}

const wchar_t *build_version_text(void)
{
    return descriptor_text(&launcher_descriptor_record.version_rva, L"");
}

uint32_t build_options(void)
{
    return descriptor_u32(&launcher_descriptor_record.options);
}

const wchar_t *build_cache_spec(void)
{
    return descriptor_text(&launcher_descriptor_record.cache_spec_rva, DEFAULT_CACHE_SPEC_WIDE);
}

const unsigned char *build_entry_digests(uint32_t *bytes)
{
    uint32_t rva = descriptor_u32(&launcher_descriptor_record.entry_digests_rva);
    *bytes = rva == 0 ? 0 : descriptor_u32(&launcher_descriptor_record.entry_digests_size);
    return rva == 0 ? NULL : at_rva(rva);
}
