// Signed schema cabinets: the schemas of a document type, checked and expanded into memory.
#pragma once

#include <string>
#include <vector>

#include "win/wincrypt.h"
#include "xml_validation.h"

namespace qel {

struct QelSession;

/// The schema sources of a document type (see SchemaProvider). 0 with `sources` filled; 0 with
/// them empty and the session error -1019 or -1017 after a signature failure; -1 otherwise.
int XMLSchemaProvider(QelSession* session, const char* documentType, std::vector<SchemaSource>& sources);

/// Expands every file of the cabinet into memory, in cabinet order. 0, or -1 no path, -3 empty
/// path, -4 the file cannot be reached, -20 no decompression context, -21 the cabinet cannot be
/// opened, -22 not a cabinet, -23 the expansion failed, -30 the context could not be destroyed.
int ExpandCabFileInMemory(const char* cabinetPath, std::vector<SchemaSource>& sources);

/// 0 trusted and signed by a pinned signer (or countersigned by one), 1 trusted but not pinned,
/// else the trust check's error.
long verifyCabSignature(const char* path, bool interactive);

/// 1 a pinned certificate signed (or countersigned) the file, 0 none did, negative on errors.
int checkCabSigner(const char* path);

/// Expands the cabinet into the folder (made when missing). `written`, when given, receives the
/// files written. 0, or -1 no cabinet, -2 no target, -3 empty cabinet path, -4 the cabinet cannot
/// be reached, -5 empty target, -6 the folder cannot be made, then -20 ... -30 as above.
int extractCabToFolder(const char* cabinetPath, const char* target, std::vector<std::string>* written);

/// The certificate's simple display name, or empty.
std::string getCertDisplayName(win::PCCERT_CONTEXT certificate, win::DWORD flags);

/// Forgets the cached schemas (tests only: the cache otherwise lives as long as the module).
void forgetSchemaCache();

} // namespace qel
