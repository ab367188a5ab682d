// The CA certificates TLS trusts: the service's root CAs of the environment, found in the
// certificate stores and proved by their pinned keys, or the CA file of the installation.
#pragma once

#include <string>
#include <vector>

namespace qel {

/// 0 prod, 1 beta, 2 acc, 3 any other name.
int environmentIndex(const std::string& name);

/// The pinned SHA-1 hashes of the CA keys of an environment (installation setting: the text
/// value PinnedCaKeys of HKLM Software\Zorvak\QEL_Module\<environment>, hashes separated by
/// ";" or blanks).
std::vector<std::string> pinnedKeys(const std::string& environment);

/// 1 pinned, 0 not pinned, -6 not a certificate.
int isPinnedCaKey(const std::vector<unsigned char>& der, const std::string& environment);
/// 1 found and pinned; 0 a found key is not pinned; else a negative code of the search.
int checkRootCa(const std::string& environment);
/// 0 when the certificates were written as PEM into pemFile, else a negative code.
int exportRootCa(const std::string& environment, const std::string& pemFile);

/// A configured CA file: DER (first byte '0') is written as PEM into a new temporary file whose
/// name replaces `path` (1); PEM is kept (0); -1 when it cannot be read or decoded.
int prepareCaFile(std::string& path);

} // namespace qel
