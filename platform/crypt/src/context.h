// Certificate contexts and stores inside the library.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "der.h"
#include "win/wincrypt.h"

namespace win::detail {

using Bytes = der::Bytes;

/// The certificate itself, decoded once and shared by every context of it.
struct CertData {
    Bytes encoded;
    std::unique_ptr<BYTE[]> infoBlock;
    CERT_INFO* info = nullptr;
    Bytes sha1;
};

/// Parses a certificate (throws der::Error). `encoded` may carry trailing bytes; only the
/// certificate is kept.
std::shared_ptr<CertData> parseCertificate(der::Span encoded);

/// Properties by id, values in their stored form (CERT_KEY_PROV_INFO_PROP_ID in the serialized
/// form with offsets).
struct PropBag {
    std::mutex mutex;
    std::map<DWORD, Bytes> values;
};

struct StoreObj;

/// One certificate of a store as read at one moment.
struct Entry {
    std::shared_ptr<CertData> data;
    std::shared_ptr<PropBag> props;
    int backend = -1;
};
using Snapshot = std::shared_ptr<const std::vector<Entry>>;

inline constexpr DWORD kCertMagic = 0x43455254; // "CERT"

struct CertCtx {
    CERT_CONTEXT ctx{}; // first member: a PCCERT_CONTEXT points here
    DWORD magic = kCertMagic;
    std::atomic<int> refs{1};
    std::shared_ptr<CertData> data;
    std::shared_ptr<PropBag> props;
    StoreObj* store = nullptr; // holds a reference
    int backend = -1;
    Snapshot snapshot; // enumeration state
    std::size_t index = 0;
};

CertCtx* certFromHandle(PCCERT_CONTEXT c);
/// A new context (one reference) of the entry; takes a store reference when `store` is set.
CertCtx* newContext(const Entry& e, StoreObj* store, Snapshot snapshot, std::size_t index);

/// Serialized store element ids.
inline constexpr DWORD kSerializedCertElement = 32;
/// Serialized blob of the properties followed by the certificate (the registry "Blob").
Bytes serializeEntry(const CertData& data, const std::map<DWORD, Bytes>& props);
/// Reads such a blob back (throws der::Error).
Entry parseSerializedEntry(der::Span blob);

/// True when the subject's signature verifies under the issuer's public key.
bool signedBy(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer);

/// SHA-1 / MD5 / SHA-256 ... of bytes with OpenSSL (empty for an unknown name).
Bytes digest(const char* name, der::Span bytes);

} // namespace win::detail
