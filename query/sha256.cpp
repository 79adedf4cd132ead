// SHA-256 (FIPS 180-4): an image's identity in a database is its content.
#include "query/query.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VUMO_SHA_INSTRUCTIONS 1
#endif

namespace {
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay between 1 and 31, since a shift by 0 or 32 would make one of the two shifts as wide
// as the word, which is undefined; the callers here pass 2 to 25.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds exactly 64 bytes at p into the running state h. The eighth working variable is called k
// because h is already the state's name.
void block(std::uint32_t h[8], const unsigned char* p) {
    std::uint32_t w[64];
    // Building each word by shifts makes the result independent of the host's byte order and of
    // p's alignment: bytes 61 62 63 80 give 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 | std::uint32_t{p[4 * i + 2]} << 8 |
               std::uint32_t{p[4 * i + 3]};
    // Each new word needs those 2, 7, 15 and 16 places before it, so the schedule must be filled
    // in ascending order. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten, and e uses d before d becomes c.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// A count of 0 reads nothing and leaves h as it was; hashWith relies on this for inputs shorter
// than 64 bytes.
void blocks(std::uint32_t h[8], const unsigned char* p, std::size_t count) {
    for (std::size_t b = 0; b < count; ++b) block(h, p + 64 * b);
}

#ifdef VUMO_SHA_INSTRUCTIONS
// The same rounds by the processor's SHA instructions, four rounds of the
// message a step: a load hashes every image it reads, and this is about
// five times as fast as the portable rounds.
__attribute__((target("sha,sse4.1"))) void blocksSha(std::uint32_t h[8], const unsigned char* p, std::size_t count) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);  // each word big-endian
    // The state as the instructions take it: ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    dcba = _mm_shuffle_epi32(dcba, 0xB1);      // CDAB
    hgfe = _mm_shuffle_epi32(hgfe, 0x1B);      // EFGH
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
    for (std::size_t b = 0; b < count; ++b, p += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w[4];  // the message's next sixteen words, four to an entry
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
        for (int r = 0; r < 16; ++r) {
            // At step r, w[r % 4] holds words 4r to 4r+3. The loads are unaligned because kRound
            // is only sure of its element type's alignment.
            __m128i wk = _mm_add_epi32(w[r % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * r])));
            // One instruction does two rounds with the low two words of wk and returns the new
            // ABEF; the old ABEF is then the new CDGH. So the two variables trade roles here, and
            // the second call, given the high two words, trades them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
            // Step 11 makes words 60 to 63, the last ones needed, so steps 12 to 15 only consume.
            if (r < 12) {  // words 4r+16 to 4r+19, from the sixteen before them
                const __m128i& c = w[(r + 2) % 4];
                const __m128i& d = w[(r + 3) % 4];
                __m128i x = _mm_sha256msg1_epu32(w[r % 4], w[(r + 1) % 4]);
                // Adds the words seven places back: for r = 0, words 9 to 12, taken across c and
                // d. This must precede msg2, which derives the last two new words from the first
                // two finished ones.
                x = _mm_add_epi32(x, _mm_alignr_epi8(d, c, 4));
                w[r % 4] = _mm_sha256msg2_epu32(x, d);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    // Undoes the rearrangement made before the loop, so h is again in plain a to h order, as the
    // portable rounds leave it.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// SSSE3 is asked for as well because the byte shuffle and alignr in blocksSha belong to it.
// Running that function on a processor without these features would stop the program with an
// illegal instruction.
bool haveShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0 || (c & bit_SSSE3) == 0) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;  // SHA
}
#endif

using Blocks = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

Blocks fastest() {
#ifdef VUMO_SHA_INSTRUCTIONS
    if (haveShaInstructions()) return blocksSha;
#endif
    return blocks;
}

// h is output only: its former contents are replaced by the initial state. Whole blocks are hashed
// in place from data, and only the tail is copied.
void hashWith(Blocks run, const unsigned char* data, std::size_t size, std::uint32_t h[8]) {
    const std::uint32_t first[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h, first, sizeof first);
    const std::size_t at = size / 64 * 64;
    run(h, data, size / 64);
    unsigned char last[128] = {};
    const std::size_t rest = size - at;
    // With nothing left over the copy is skipped, so an empty input may come with a null data
    // pointer.
    if (rest != 0) std::memcpy(last, data + at, rest);
    last[rest] = 0x80;
    // The tail needs 9 more bytes, one for 0x80 and eight for the length: a rest of 55 makes 64
    // and fits one block, 56 makes 65 and takes two.
    const std::size_t padding = rest + 9 > 64 ? 2 : 1;  // the blocks the length and its padding take
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    // The length in bits goes big-endian into the final eight bytes: for 3 bytes of input, the
    // last byte is 24.
    for (int i = 0; i < 8; ++i) last[padding * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    run(h, last, padding);
}

std::string hexOf(const std::uint32_t h[8]) {
    char hex[65];
    // Each call writes eight digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[64], hence 65 bytes.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
}

// The processor is asked once, at the first hash; the static's initialisation is thread-safe.
Blocks best() {
    static const Blocks run = fastest();
    return run;
}
}  // namespace

std::string sha256Hex(const unsigned char* data, std::size_t size) {
    std::uint32_t h[8];
    hashWith(best(), data, size, h);
    return hexOf(h);
}

void sha256Bytes(const unsigned char* data, std::size_t size, unsigned char out[32]) {
    std::uint32_t h[8];
    hashWith(best(), data, size, h);
    // Writes each word's high byte first, matching the order of the hex digits: byte 5 is word 1
    // shifted right by 16.
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
}

// Bypasses best(), so the portable rounds run even where the processor has SHA instructions; the
// digest must equal sha256Hex's for the same input.
std::string sha256HexPortable(const unsigned char* data, std::size_t size) {
    std::uint32_t h[8];
    hashWith(blocks, data, size, h);
    return hexOf(h);
}
