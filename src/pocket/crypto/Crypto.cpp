#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace larkhold::crypto {

namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The library tears its state down from an exit handler of its own. A look left running on a thread
// of its own (a vault file on a share that stopped answering) may still seal, open or draw random
// bytes while the process ends, so the state stays until the process is gone.
void startLibrary() {
    static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    if (!started)
        throw CryptoError("The cipher library could not start.");
}

CipherCtx newCtx() {
    startLibrary();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw CryptoError("The cipher library could not start.");
    return ctx;
}

int checkedInt(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw CryptoError("Input too large for the cipher.");
    return static_cast<int>(n);
}

// EVP updates take int lengths; feed large inputs in pieces.
constexpr std::size_t kChunk = 1u << 30;

// The cipher's routines leave blocks of what they sealed or opened in the vector registers and in
// their own stack frames, both of which outlive the call: the first call through the dynamic
// linker's lazy binding saves every register onto the stack, and a thread's stack is kept for the
// next thread. So a note's text would outlive the lock there. On the way out of a seal or an open,
// the registers are cleared and the stack beneath is overwritten, deeper than those routines reach.
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void clearUpperVectorRegisters() {
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvmovdqa64 %%zmm16, %%zmm17\n\t"
                 "vmovdqa64 %%zmm16, %%zmm18\n\tvmovdqa64 %%zmm16, %%zmm19\n\t"
                 "vmovdqa64 %%zmm16, %%zmm20\n\tvmovdqa64 %%zmm16, %%zmm21\n\t"
                 "vmovdqa64 %%zmm16, %%zmm22\n\tvmovdqa64 %%zmm16, %%zmm23\n\t"
                 "vmovdqa64 %%zmm16, %%zmm24\n\tvmovdqa64 %%zmm16, %%zmm25\n\t"
                 "vmovdqa64 %%zmm16, %%zmm26\n\tvmovdqa64 %%zmm16, %%zmm27\n\t"
                 "vmovdqa64 %%zmm16, %%zmm28\n\tvmovdqa64 %%zmm16, %%zmm29\n\t"
                 "vmovdqa64 %%zmm16, %%zmm30\n\tvmovdqa64 %%zmm16, %%zmm31" ::
                     : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                       "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

[[gnu::target("avx")]] void clearAvxRegisters() {
    // All of ymm0-15, and of zmm0-15 where there are such.
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15");
}

// Which of those registers the processor has and the system saves, asked on the first seal or open.
// __builtin_cpu_supports would link libgcc's feature probe into every program that has this file,
// run at its start whether it ever seals or not: a lock's short program paid a tenth of a
// millisecond for its CPUID instructions in a virtual machine, which traps each of them.
struct VectorRegisters {
    bool avx = false;
    bool avx512 = false;
};

VectorRegisters vectorRegisters() {
    VectorRegisters found;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE))
        return found;
    unsigned xcr0 = 0, xcr0High = 0;
    asm volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    // XCR0: SSE and YMM state (bits 1, 2); opmask, ZMM0-15 upper halves and ZMM16-31 (bits 5-7).
    if ((xcr0 & 0x6) != 0x6)
        return found;
    found.avx = (ecx & bit_AVX) != 0;
    if ((xcr0 & 0xe0) == 0xe0 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        found.avx512 = (ebx & bit_AVX512F) != 0;
    return found;
}
#endif

[[gnu::noinline]] void clearVectorRegisters() {
#if defined(__x86_64__)
    static const VectorRegisters registers = vectorRegisters();
    if (registers.avx512)
        clearUpperVectorRegisters();
    if (registers.avx) {
        clearAvxRegisters();
        return;
    }
    asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
                 "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
                 "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                 "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

[[gnu::noinline]] void wipeStackBeneath() {
    alignas(64) std::uint8_t area[32 * 1024];
    OPENSSL_cleanse(area, sizeof area);
}

struct StackWipe {
    StackWipe() = default;
    StackWipe(const StackWipe&) = delete;
    StackWipe& operator=(const StackWipe&) = delete;
    ~StackWipe() {
        clearVectorRegisters();
        wipeStackBeneath();
        // The wipe's own copying may have gone through the registers; they hold only zeros now, but
        // nothing is left to chance.
        clearVectorRegisters();
    }
};

} // namespace

void randomFill(std::span<std::uint8_t> out) {
    startLibrary();
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min(out.size() - done, kChunk);
        if (RAND_priv_bytes(out.data() + done, static_cast<int>(n)) != 1) {
            OPENSSL_cleanse(out.data(), out.size());
            throw CryptoError("The system's random number generator failed.");
        }
        done += n;
    }
}

SecureBytes randomBytes(std::size_t n) {
    SecureBytes b(n);
    randomFill(b);
    return b;
}

std::uint32_t randomBelow(std::uint32_t bound) {
    if (bound == 0)
        throw CryptoError("Empty random range.");
    // Rejection sampling keeps the result uniform.
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
    for (;;) {
        std::uint32_t v = 0;
        randomFill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
        if (v < limit)
            return v % bound;
    }
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
    startLibrary();
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        throw CryptoError("SHA-256 failed.");
    return out;
}

void aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad, std::span<std::uint8_t> box) {
    if (key.size() != kKeySize || box.size() != plaintext.size() + kGcmOverhead)
        throw CryptoError("Bad AES-GCM arguments.");
    const StackWipe wipeOnReturn;
    auto nonce = box.first(kGcmNonceSize);
    randomFill(nonce);
    auto ctx = newCtx();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        throw CryptoError("AES-GCM sealing failed.");
    int outl = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &outl, aad.data(), checkedInt(aad.size())) != 1)
        throw CryptoError("AES-GCM sealing failed.");
    std::uint8_t* out = box.data() + kGcmNonceSize;
    for (std::size_t done = 0; done < plaintext.size();) {
        const std::size_t n = std::min(plaintext.size() - done, kChunk);
        if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, plaintext.data() + done, static_cast<int>(n)) != 1)
            throw CryptoError("AES-GCM sealing failed.");
        done += static_cast<std::size_t>(outl);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out + plaintext.size()) != 1)
        throw CryptoError("AES-GCM sealing failed.");
}

bool aesGcmOpen(ByteView key, ByteView box, ByteView aad, std::span<std::uint8_t> plaintext) {
    if (key.size() != kKeySize || box.size() < kGcmOverhead || plaintext.size() != box.size() - kGcmOverhead)
        return false;
    const StackWipe wipeOnReturn;
    const std::uint8_t* nonce = box.data();
    const std::uint8_t* cipher = box.data() + kGcmNonceSize;
    const std::size_t n = plaintext.size();
    // The tag is passed to OpenSSL through a const-casting API; copy it so the input stays untouched.
    std::array<std::uint8_t, kGcmTagSize> tag{};
    std::copy_n(cipher + n, kGcmTagSize, tag.begin());
    auto ctx = newCtx();
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
    int outl = 0;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &outl, aad.data(), checkedInt(aad.size())) == 1;
    for (std::size_t done = 0; ok && done < n;) {
        const std::size_t step = std::min(n - done, kChunk);
        ok = EVP_DecryptUpdate(ctx.get(), plaintext.data() + done, &outl, cipher + done, static_cast<int>(step)) == 1;
        done += static_cast<std::size_t>(outl);
    }
    // OpenSSL compares the tag in constant time inside EVP_DecryptFinal_ex.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &outl) == 1;
    if (!ok)
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return ok;
}

bool equalConstantTime(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace larkhold::crypto
