// SHA-256 against digests computed by an independent implementation, at the
// message lengths where the padding changes shape: the 0x80 and the 8-byte
// length fit in the last block up to a 55-byte tail, and need a block of
// their own from 56 on.
#include <gtest/gtest.h>

#include <string>

#include "payload/index_checksum.h"

namespace {

std::string hex(const unsigned char *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; i++) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

TEST(IndexChecksum, Sha256OfRepeatedAAtEveryPaddingBoundary)
{
    // The message is `length` bytes of 'a' (0x61); digests from Python's
    // hashlib.sha256(b'a' * length), the same from coreutils' sha256sum.
    const struct {
        size_t length;
        const char *digest;
    } cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},  // the last one-block tail
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},  // the first two-block tail
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},  // a whole block, no tail
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"}, // a whole block and 55
    };
    for (const auto &c : cases) {
        const std::string message(c.length, 'a');
        unsigned char digest[PAYLOAD_INDEX_CHECKSUM_BYTES];
        sha256(reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest);
        EXPECT_EQ(hex(digest, sizeof digest), c.digest) << c.length << " bytes of 'a'";
    }
}

// The checksum takes its message in pieces (the descriptor, each text, the
// index): any cut of a message gives the digest of the whole, also cuts that
// fall inside a block, at its edge, or leave a piece empty.
TEST(IndexChecksum, Sha256InPiecesEqualsTheWholeAtEveryCut)
{
    std::string message;
    for (int i = 0; i < 200; i++)
        message.push_back(static_cast<char>(i * 37 + 11));
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(message.data());
    unsigned char whole[PAYLOAD_INDEX_CHECKSUM_BYTES];
    sha256(bytes, message.size(), whole);
    const struct {
        size_t first, second; // the third piece is the rest
    } cuts[] = {{0, 0}, {1, 62}, {63, 1}, {64, 64}, {3, 0}, {100, 99}, {55, 9}, {200, 0}};
    for (const auto &c : cuts) {
        sha256_state s;
        sha256_begin(&s);
        sha256_add(&s, bytes, c.first);
        sha256_add(&s, bytes + c.first, c.second);
        sha256_add(&s, bytes + c.first + c.second, message.size() - c.first - c.second);
        unsigned char pieces[PAYLOAD_INDEX_CHECKSUM_BYTES];
        sha256_end(&s, pieces);
        EXPECT_EQ(hex(pieces, sizeof pieces), hex(whole, sizeof whole)) << "cut at " << c.first << " and "
                                                                         << c.first + c.second;
    }
}

} // namespace
