// Code signatures of our libraries, programs and cabinet files.
//
// Format: the signature is appended to the file, so that ELF loaders, cabinet readers and every
// other reader of the file's own format ignore it:
//
//   [content][signature: DER PKCS #7 ContentInfo of type signedData][trailer, 16 bytes]
//
//   trailer: length of the signature (uint32, little-endian), format version 1 (uint32,
//            little-endian), the eight characters "ZRVKSIG1"
//
// Files of any size are signed and checked: the trailer and the signature are read first, then
// the content is hashed in pieces (it is never held in memory). A signature over 16 MiB is taken
// as no signature.
//
// The signedData is detached: it signs the content, that is every byte of the file before the
// signature, with SHA-256 and the signer's RSA key (PKCS #1 v1.5), over authenticated attributes
// (content type, message digest, signing time). It carries the signer's certificate, any further
// certificates given, and the certificates of countersigners. A countersignature (the
// unauthenticated attribute 1.2.840.113549.1.9.6 of a signer) is a signer information whose
// message digest is taken over the encrypted digest of the signer it countersigns, with a
// signing time; a countersignature may itself be countersigned. When the countersignature
// verifies, its certificate names the time-stamping purpose (1.3.6.1.5.5.7.3.8) and chains to a
// trusted root at its signing time, the signer's chain is checked at that time (a time stamp);
// any other countersignature leaves the check at the current time.
//
// WinVerifyTrust (win/wintrust.h) checks these signatures; CryptQueryObject with
// CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED opens them; `zcertutil -signfile` and
// `-countersignfile` apply them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "win/file_read.h"
#include "win/types.h"

namespace win::codesign {

inline constexpr char kTrailerMagic[8] = {'Z', 'R', 'V', 'K', 'S', 'I', 'G', '1'};
inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kMaxSignatureSize = 16u * 1024u * 1024u;

/// Splits file bytes into the signed content's length and the signature (DER). False when the
/// file carries no signature (or a trailer that does not fit the file).
bool splitSignedFile(const std::vector<BYTE>& file, std::size_t& contentLength, std::vector<BYTE>& signature);

/// Reads the signature of an opened file (its trailer, then the signature; the content is not
/// read). ERROR_SUCCESS; TRUST_E_NOSIGNATURE when the file carries none (or a trailer that does
/// not fit the file); or the read error.
DWORD readSignature(const ReadOnlyFile& file, std::uint64_t& contentLength, std::vector<BYTE>& signature);

/// Signs the file in place with the private key and certificate (PEM or DER files; the key may
/// be PKCS #8 or traditional RSA PEM); `extraCertificates` (PEM or DER files, a PEM file may hold
/// several) are carried in the signature as well. An earlier signature is replaced. Returns
/// ERROR_SUCCESS or an error code, with a text in `error`.
DWORD signFile(const std::filesystem::path& file, const std::filesystem::path& key,
               const std::filesystem::path& certificate,
               const std::vector<std::filesystem::path>& extraCertificates = {}, std::string* error = nullptr);

/// Adds a countersignature to the innermost signer of the file's signature (the signer, or the
/// last countersigner of its chain), with the signing time taken from the platform clock.
/// TRUST_E_NOSIGNATURE when the file is not signed.
DWORD countersignFile(const std::filesystem::path& file, const std::filesystem::path& key,
                      const std::filesystem::path& certificate, std::string* error = nullptr);

} // namespace win::codesign
