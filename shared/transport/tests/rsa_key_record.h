// The CA key of the test PKI as the clients take it.
#pragma once

#include <cstring>

#include "testbed/pki/pki.h"
#include "zorvak/chain_check.h"

inline RsaPublicKeyRecord rsaKeyRecord(const testbed::pki::Key& key)
{
    RsaPublicKeyRecord r{};
    auto modulus = key.modulus();
    auto exponent = key.exponent();
    r.modulusLength = static_cast<win::WORD>(modulus.size());
    std::memcpy(r.modulus, modulus.data(), modulus.size());
    r.exponentLength = static_cast<win::WORD>(exponent.size());
    std::memcpy(r.exponent, exponent.data(), exponent.size());
    return r;
}
