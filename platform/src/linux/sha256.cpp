/*
 * Computes SHA-256 digests through functions looked up in libcrypto at run time. Sha256::create
 * triggers the lookup and hands out an object only when every function was found and a context is
 * initialised; update then feeds it bytes and finish returns the digest. All objects share the one
 * function table behind api, which is filled under a once flag.
 */
#include "linux/sha256.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <mutex>
#include <utility>

namespace velloro::platform::linux_crypto {

namespace {

struct Api {
    EVP_MD_CTX* (*ctx_new)() = nullptr;
    void (*ctx_free)(EVP_MD_CTX*) = nullptr;
    const EVP_MD* (*sha256)() = nullptr;
    int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
    int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
    int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
    bool ok = false;
};

// A name that is not found leaves a null pointer, which the check behind ok catches.
template <class F> void bind(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
}

// Loaded once for the life of the process; never unloaded.
const Api& api() {
    static Api loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        // ok stays false and the once flag is spent, so later calls to create fail too without
        // another load attempt.
        if (!library) return;
        bind(library, "EVP_MD_CTX_new", loaded.ctx_new);
        bind(library, "EVP_MD_CTX_free", loaded.ctx_free);
        bind(library, "EVP_sha256", loaded.sha256);
        bind(library, "EVP_DigestInit_ex", loaded.init);
        bind(library, "EVP_DigestUpdate", loaded.update);
        bind(library, "EVP_DigestFinal_ex", loaded.final);
        loaded.ok = loaded.ctx_new && loaded.ctx_free && loaded.sha256 && loaded.init && loaded.update && loaded.final;
    });
    return loaded;
}

}  // namespace

std::expected<Sha256, std::string> Sha256::create() {
    const Api& a = api();
    if (!a.ok) return std::unexpected(std::string("SHA-256 is unavailable"));
    EVP_MD_CTX* ctx = a.ctx_new();
    if (!ctx) return std::unexpected(std::string("SHA-256 is unavailable"));
    if (a.init(ctx, a.sha256(), nullptr) != 1) {
        // No Sha256 owns the context yet, so it must be freed here.
        a.ctx_free(ctx);
        return std::unexpected(std::string("SHA-256 is unavailable"));
    }
    return Sha256(ctx);
}

// The source is left with null, so its destructor frees nothing and it must not be updated or
// finished.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256::~Sha256() {
    if (ctx_) api().ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(const void* data, std::size_t size) { api().update(static_cast<EVP_MD_CTX*>(ctx_), data, size); }

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_DigestFinal_ex ends the digest: the object takes no more data afterwards.
    api().final(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace velloro::platform::linux_crypto
