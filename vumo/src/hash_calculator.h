// Software SHA-1, SHA-256, SHA-384 and SHA-512 digests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct evp_md_ctx_st;

class HashCalculator {
public:
    /// `name` is "SHA-1", "SHA-256", "SHA-384" or "SHA-512" (exact); else VumoException -4.
    explicit HashCalculator(const std::string& name);
    ~HashCalculator();
    HashCalculator(const HashCalculator&) = delete;
    HashCalculator& operator=(const HashCalculator&) = delete;

    /// Feeds bytes; VumoException -5 once the digest has been read or when the update fails.
    void hashData(const unsigned char* data, std::size_t length);
    /// The digest; the first call of either getter finishes it.
    const unsigned char* getHash();
    std::size_t getHashLength();

private:
    void finish();

    int m_kind = 0; // 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512
    evp_md_ctx_st* m_context = nullptr;
    std::vector<unsigned char> m_digest;
    bool m_finished = false;
};
