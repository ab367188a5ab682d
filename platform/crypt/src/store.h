#pragma once

#include <optional>

#include "context.h"

namespace win::detail {

void storeAddRef(StoreObj* store);
void storeRelease(StoreObj* store);
/// Writes one property change of a certificate to the backend it came from (0 or an error).
DWORD storePersistProperty(StoreObj* store, int backend, const CertData& data, DWORD propId,
                           const std::optional<Bytes>& value);
/// A memory store holding the certificates.
HCERTSTORE memoryStoreWith(const std::vector<Bytes>& certificates);

} // namespace win::detail
