// sha256.hpp — SHA-256 through OpenSSL's libcrypto, loaded with dlopen the first time a digest is
// taken: relocating libcrypto costs every process about two milliseconds at start, and the shim
// starts on every CLI call while only bundle inspections ever hash.
#pragma once
#include <cstddef>
#include <expected>
#include <string>

namespace velloro::platform::linux_crypto {

class Sha256 {
public:
    // Fails with a text when libcrypto cannot be loaded or refuses the digest.
    static std::expected<Sha256, std::string> create();
    Sha256(Sha256&& o) noexcept;
    Sha256& operator=(Sha256&&) = delete;
    ~Sha256();
    void update(const void* data, std::size_t size);
    // The 32-byte digest.
    std::string finish();

private:
    explicit Sha256(void* ctx) : ctx_(ctx) {}
    void* ctx_;
};

}  // namespace velloro::platform::linux_crypto
