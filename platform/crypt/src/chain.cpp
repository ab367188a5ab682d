// The chain engine: CertGetCertificateChain and CertVerifyCertificateChainPolicy.
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "context.h"
#include "decode.h"
#include "names.h"
#include "win/text.h"

namespace win::detail {

namespace {

// Finds issuer paths for a certificate, grades them, and hands them out as reference-counted
// contexts that a later policy call reduces to one error code. CertGetCertificateChain fills a
// Builder with candidate issuers from the system stores and the caller's stores, and the Builder
// searches by name, then scores each path by its faults, lowest first. makeContext copies a graded
// path into a ChainHolder, which owns all the memory behind the public structure.
// CertVerifyCertificateChainPolicy reads just the recorded status bits and, for SSL, the end
// certificate's usage and names. A chain with faults is still a successful build, so callers have
// to look at the status.
constexpr DWORD kChainMagic = 0x43484E53; // "CHNS"

// Backing storage for one public chain context. The raw pointers inside ctx refer to the vectors
// here, so those vectors must not grow once their data() has been stored in ctx or in a simple
// chain.
struct ChainHolder {
    // Must stay first: chainFromHandle casts the address of ctx straight back to the holder.
    CERT_CHAIN_CONTEXT ctx{}; // first member
    DWORD magic = kChainMagic;
    // Starts at 1, the reference that belongs to whoever receives the new context.
    std::atomic<int> refs{1};
    std::vector<std::unique_ptr<CERT_SIMPLE_CHAIN>> chains;
    std::vector<PCERT_SIMPLE_CHAIN> chainPtrs;
    std::vector<std::unique_ptr<CERT_CHAIN_ELEMENT>> elements;
    std::vector<std::vector<PCERT_CHAIN_ELEMENT>> elementPtrs;
    // Lower quality contexts owned by this one; freeHolder releases one reference on each.
    std::vector<PCCERT_CHAIN_CONTEXT> lower;
};

using Path = std::vector<PCCERT_CONTEXT>;

// SHA-1 digest as a raw byte string, used as the identity of a certificate in the sets and caches
// below. Two handles to the same encoding therefore compare equal. The handle must be valid,
// because the result of certFromHandle is dereferenced unchecked.
std::string thumb(PCCERT_CONTEXT c)
{
    const auto* ctx = certFromHandle(c);
    return std::string(ctx->data->sha1.begin(), ctx->data->sha1.end());
}

// Compares the encoded names byte for byte, so names that differ in letter case or string type do
// not match. The length test comes first and keeps memcmp within both buffers.
bool sameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b)
{
    return a.cbData == b.cbData && std::memcmp(a.pbData, b.pbData, a.cbData) == 0;
}

// Compares names alone; whether the certificate really signed itself is tested in
// Builder::evaluate, which uses it as its own issuer.
bool selfIssued(PCCERT_CONTEXT c) { return sameName(c->pCertInfo->Issuer, c->pCertInfo->Subject); }

/// Caches the signature checks of one chain build.
class SignatureChecker {
public:
    ~SignatureChecker()
    {
        for (auto& [k, x] : m_parsed)
            X509_free(x);
    }
    // Tells whether the issuer's public key verifies the subject's signature. Names, dates and
    // extensions play no part here. A certificate that cannot be parsed, or an issuer without a
    // usable key, counts as a failed check.
    bool verifies(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer)
    {
        // Both digests have the same fixed length, so joining them gives an unambiguous key, and
        // the order keeps subject and issuer apart.
        auto key = thumb(subject) + thumb(issuer);
        auto it = m_results.find(key);
        if (it != m_results.end())
            return it->second;
        X509* s = parsed(subject);
        X509* i = parsed(issuer);
        bool ok = false;
        if (s && i)
            if (EVP_PKEY* pk = X509_get0_pubkey(i))
                ok = X509_verify(s, pk) == 1;
        m_results[key] = ok;
        return ok;
    }

private:
    // Returns an object owned by m_parsed, valid until the checker is destroyed.
    X509* parsed(PCCERT_CONTEXT c)
    {
        auto key = thumb(c);
        auto it = m_parsed.find(key);
        if (it != m_parsed.end())
            return it->second;
        // d2i_X509 advances the pointer it is given, hence the local copy.
        const unsigned char* p = c->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &p, c->cbCertEncoded);
        // A failed parse is stored too, as null, so it is not tried again; X509_free accepts null
        // in the destructor.
        m_parsed[key] = x;
        return x;
    }
    std::map<std::string, X509*> m_parsed;
    std::map<std::string, bool> m_results;
};

// Asks for the size first, then fetches the bytes. An empty result means the property could not be
// obtained, and evaluate then falls back to reporting a name match.
Bytes keyIdentifier(PCCERT_CONTEXT c)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &size))
        return {};
    Bytes v(size);
    CertGetCertificateContextProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, v.data(), &size);
    return v;
}

/// keyIdentifier [0] of the authority key identifier extension, if any.
Bytes authorityKeyId(PCCERT_CONTEXT c)
{
    PCERT_INFO info = c->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER2, info->cExtension, info->rgExtension);
    if (!ext)
        return {};
    // A malformed extension is treated like a missing one: the parse error is swallowed and the
    // empty result leads to a name match, not to a chain error.
    try {
        der::Tlv seq = der::parseOne(der::Span(ext->Value.pbData, ext->Value.cbData));
        der::Reader r(seq.content);
        if (auto k = r.optional(0x80))
            return Bytes(k->content.begin(), k->content.end());
    } catch (const der::Error&) {
    }
    return {};
}

/// Basic constraints: -1 no extension, 0 not a CA, 1 a CA; pathLen -1 when unlimited.
int basicConstraints(PCCERT_CONTEXT c, long& pathLen)
{
    pathLen = -1;
    PCERT_INFO info = c->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
    if (!ext)
        return -1;
    CERT_BASIC_CONSTRAINTS2_INFO bc{};
    DWORD size = sizeof bc;
    // An extension that is present but cannot be decoded yields 0, so evaluate rejects the
    // certificate as an issuer.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, ext->Value.pbData, ext->Value.cbData, 0,
                             nullptr, &bc, &size))
        return 0;
    if (bc.fPathLenConstraint)
        pathLen = static_cast<long>(bc.dwPathLenConstraint);
    return bc.fCA ? 1 : 0;
}

/// The certificate's extended key usages; false when it has no such extension (any usage).
bool usages(PCCERT_CONTEXT c, std::set<std::string>& out)
{
    PCERT_INFO info = c->pCertInfo;
    PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    if (!ext)
        return false;
    CERT_ENHKEY_USAGE* eku = nullptr;
    DWORD size = 0;
    // If decoding fails, the function still returns true with nothing added to the set, so a
    // certificate with an unreadable extension matches no requested usage.
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                            CRYPT_DECODE_ALLOC_FLAG, nullptr, &eku, &size)) {
        for (DWORD i = 0; i < eku->cUsageIdentifier; ++i)
            out.insert(eku->rgpszUsageIdentifier[i]);
        // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the structure, which the caller has
        // to release with LocalFree.
        LocalFree(eku);
    }
    return true;
}

// One graded path. status runs parallel to path, with index 0 the end certificate. The path holds
// borrowed handles, so it must not outlive the Builder's pool or the caller's certificate.
struct Evaluated {
    Path path;
    std::vector<CERT_TRUST_STATUS> status;
    CERT_TRUST_STATUS chainStatus{};
    int score = 0;
};

// Gathers candidate issuers, enumerates paths and grades them for one point in time. Stores must
// be added before build, since search sees just what is in the pool by then. The chain parameters
// are kept as a pointer and have to stay valid until build returns.
class Builder {
public:
    Builder(bool machine, const FILETIME& when, PCERT_CHAIN_PARA para) : m_when(when), m_para(para)
    {
        DWORD location = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        auto load = [&](const char* name, std::vector<PCCERT_CONTEXT>* pool, std::set<std::string>* thumbs) {
            HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0,
                                         location | CERT_STORE_READONLY_FLAG, name);
            if (!s)
                return;
            // CertEnumCertificatesInStore releases the context passed in as the previous one, so a
            // certificate that is to be kept needs its own reference, which addToPool takes.
            for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));) {
                if (thumbs)
                    thumbs->insert(thumb(c));
                if (pool)
                    addToPool(c);
            }
            CertCloseStore(s, 0);
        };
        // ROOT certificates are both candidates and trust anchors, CA certificates are candidates
        // without trust, and Disallowed ones are remembered by digest without being offered as
        // issuers. A store that cannot be opened is skipped.
        load("ROOT", &m_pool, &m_roots);
        load("CA", &m_pool, nullptr);
        load("Disallowed", nullptr, &m_distrusted);
    }
    ~Builder()
    {
        for (auto c : m_pool)
            CertFreeCertificateContext(c);
    }
    void addStore(HCERTSTORE s)
    {
        if (!s)
            return;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c));)
            addToPool(c);
    }

    // Returns at least one path, because search records even a lone end certificate with no
    // issuer. The sort is stable, so paths with equal scores keep the order in which the pool
    // supplied them.
    std::vector<Evaluated> build(PCCERT_CONTEXT end)
    {
        std::vector<Path> paths;
        Path path{end};
        search(path, paths);
        std::vector<Evaluated> out;
        for (auto& p : paths)
            out.push_back(evaluate(p));
        std::stable_sort(out.begin(), out.end(), [](const Evaluated& a, const Evaluated& b) { return a.score < b.score; });
        return out;
    }

private:
    // The pool owns one reference per distinct certificate. A copy found again in a later store is
    // dropped, so it cannot produce duplicate paths.
    void addToPool(PCCERT_CONTEXT c)
    {
        std::string t = thumb(c);
        if (m_poolThumbs.insert(t).second)
            m_pool.push_back(CertDuplicateCertificateContext(c));
    }

    // Depth-first search that extends the path by each pool certificate whose subject equals the
    // top's issuer name. path is shared by all levels, so each push is undone by a pop. Signatures
    // are ignored here and count later in the score.
    void search(Path& path, std::vector<Path>& out)
    {
        // Caps the number of paths, since cross-signed issuers can multiply the combinations.
        if (out.size() >= 16)
            return;
        PCCERT_CONTEXT top = path.back();
        // A self-issued top ends the path. A path of ten certificates also ends here, and evaluate
        // marks it partial if its top is not self-issued.
        if (selfIssued(top) || path.size() >= 10) {
            out.push_back(path);
            return;
        }
        std::vector<PCCERT_CONTEXT> issuers;
        for (auto c : m_pool) {
            if (!sameName(c->pCertInfo->Subject, top->pCertInfo->Issuer))
                continue;
            // Without this test, two authorities that certify each other would be added in turn
            // until the length limit. Digests are compared because the same certificate may arrive
            // under another handle.
            bool inPath = std::any_of(path.begin(), path.end(), [&](PCCERT_CONTEXT p) { return thumb(p) == thumb(c); });
            if (!inPath)
                issuers.push_back(c);
        }
        // A dead end is recorded as well, so the caller gets a partial chain instead of nothing.
        if (issuers.empty()) {
            out.push_back(path);
            return;
        }
        for (auto c : issuers) {
            path.push_back(c);
            search(path, out);
            path.pop_back();
        }
    }

    // Grades each element, merges the bits into the chain status and derives the score. Faults do
    // not stop the loop, so a path reports all that were found.
    Evaluated evaluate(const Path& path)
    {
        Evaluated ev;
        ev.path = path;
        ev.status.resize(path.size());
        std::set<std::string> wanted;
        if (m_para && m_para->RequestedUsage.Usage.cUsageIdentifier)
            for (DWORD i = 0; i < m_para->RequestedUsage.Usage.cUsageIdentifier; ++i)
                wanted.insert(m_para->RequestedUsage.Usage.rgpszUsageIdentifier[i]);
        bool orMatch = m_para && m_para->RequestedUsage.dwType == USAGE_MATCH_TYPE_OR;
        std::size_t last = path.size() - 1;
        // Complete means the path ends in a self-issued certificate; trust additionally needs that
        // certificate's digest in m_roots.
        bool complete = selfIssued(path[last]);
        bool trustedRoot = complete && m_roots.count(thumb(path[last]));
        for (std::size_t i = 0; i < path.size(); ++i) {
            PCCERT_CONTEXT c = path[i];
            CERT_TRUST_STATUS& st = ev.status[i];
            PCERT_INFO info = c->pCertInfo;
            // Both ends of the validity period are inclusive.
            if (CompareFileTime(&m_when, &info->NotBefore) < 0 || CompareFileTime(&m_when, &info->NotAfter) > 0)
                st.dwErrorStatus |= CERT_TRUST_IS_NOT_TIME_VALID;
            // The next element is the issuer. The last element of a complete path is checked
            // against itself, and the last of a partial path has no issuer, so its signature stays
            // unchecked.
            PCCERT_CONTEXT issuer = i < last ? path[i + 1] : (complete ? c : nullptr);
            if (issuer) {
                if (!m_checker.verifies(c, issuer))
                    st.dwErrorStatus |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                Bytes aki = authorityKeyId(c);
                if (!aki.empty() && aki == keyIdentifier(issuer))
                    st.dwInfoStatus |= CERT_TRUST_HAS_EXACT_MATCH_ISSUER;
                else
                    st.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
                if (issuer == c)
                    st.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
            }
            if (i > 0) {
                long pathLen = -1;
                int ca = basicConstraints(c, pathLen);
                // Index i has i - 1 intermediates between it and the end certificate. In end, A,
                // B, root with a path length of 0 on B, i is 2 and 1 > 0 fails, while the same
                // limit on A gives 0 > 0 and passes.
                if (ca == 0 || (pathLen >= 0 && static_cast<long>(i) - 1 > pathLen))
                    st.dwErrorStatus |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
            }
            if (m_distrusted.count(thumb(c)))
                st.dwErrorStatus |= CERT_TRUST_IS_EXPLICIT_DISTRUST;
            // The usage test covers CA certificates in the path too, each judged by its own
            // extension. A certificate without the extension restricts nothing, and an empty
            // request skips the test.
            if (!wanted.empty()) {
                std::set<std::string> has;
                if (usages(c, has)) {
                    bool ok = orMatch ? std::any_of(wanted.begin(), wanted.end(), [&](auto& u) { return has.count(u); })
                                      : std::all_of(wanted.begin(), wanted.end(), [&](auto& u) { return has.count(u); });
                    if (!ok)
                        st.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
                }
            }
            if (trustedRoot)
                st.dwInfoStatus |= CERT_TRUST_HAS_PREFERRED_ISSUER;
        }
        // Set on the last element before the merge below, so that it reaches the chain status as
        // well.
        if (complete && !trustedRoot)
            ev.status[last].dwErrorStatus |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        for (const auto& st : ev.status) {
            ev.chainStatus.dwErrorStatus |= st.dwErrorStatus;
            ev.chainStatus.dwInfoStatus |= st.dwInfoStatus;
        }
        // Recorded for the chain alone, because no single element is at fault; the policy check
        // therefore leaves the element index at -1 for it.
        if (!complete)
            ev.chainStatus.dwErrorStatus |= CERT_TRUST_IS_PARTIAL_CHAIN;
        DWORD e = ev.chainStatus.dwErrorStatus;
        // Penalties add up and the path length breaks ties in favour of shorter paths. A trusted
        // but expired path of two certificates scores 50 + 2 = 52 and is preferred to a valid one
        // of three with an untrusted root, 300 + 3 = 303.
        ev.score = ((e & CERT_TRUST_IS_NOT_SIGNATURE_VALID) ? 1000 : 0) +
                   ((e & CERT_TRUST_IS_EXPLICIT_DISTRUST) ? 800 : 0) + ((e & CERT_TRUST_IS_PARTIAL_CHAIN) ? 400 : 0) +
                   ((e & CERT_TRUST_IS_UNTRUSTED_ROOT) ? 300 : 0) +
                   ((e & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) ? 100 : 0) +
                   ((e & CERT_TRUST_IS_NOT_TIME_VALID) ? 50 : 0) + ((e & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) ? 20 : 0) +
                   static_cast<int>(path.size());
        return ev;
    }

    FILETIME m_when;
    PCERT_CHAIN_PARA m_para;
    std::vector<PCCERT_CONTEXT> m_pool;
    std::set<std::string> m_poolThumbs;
    std::set<std::string> m_roots;
    std::set<std::string> m_distrusted;
    SignatureChecker m_checker;
};

// Turns a graded path into a context with one simple chain. It takes its own reference on each
// certificate, so the result outlives the Builder. The caller receives the holder's first
// reference.
ChainHolder* makeContext(const Evaluated& ev)
{
    auto* h = new ChainHolder;
    h->ctx.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    h->ctx.TrustStatus = ev.chainStatus;
    auto chain = std::make_unique<CERT_SIMPLE_CHAIN>();
    chain->cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->TrustStatus = ev.chainStatus;
    h->elementPtrs.emplace_back();
    for (std::size_t i = 0; i < ev.path.size(); ++i) {
        auto el = std::make_unique<CERT_CHAIN_ELEMENT>();
        el->cbSize = sizeof(CERT_CHAIN_ELEMENT);
        el->pCertContext = CertDuplicateCertificateContext(ev.path[i]);
        el->TrustStatus = ev.status[i];
        h->elementPtrs[0].push_back(el.get());
        h->elements.push_back(std::move(el));
    }
    chain->cElement = static_cast<DWORD>(h->elementPtrs[0].size());
    // Taken after the loop, because push_back may move the array.
    chain->rgpElement = h->elementPtrs[0].data();
    h->chainPtrs.push_back(chain.get());
    h->chains.push_back(std::move(chain));
    h->ctx.cChain = 1;
    h->ctx.rgpChain = h->chainPtrs.data();
    return h;
}

// Recovers the holder from a public pointer. Null or a wrong magic value gives null, but a
// non-null pointer must refer to readable memory the size of a holder.
ChainHolder* chainFromHandle(PCCERT_CHAIN_CONTEXT c)
{
    auto* h = reinterpret_cast<ChainHolder*>(const_cast<CERT_CHAIN_CONTEXT*>(c));
    if (!h || h->magic != kChainMagic)
        return nullptr;
    return h;
}

// Runs when the last reference is gone. Certificates and lower contexts are raw handles that the
// vectors would not release by themselves.
void freeHolder(ChainHolder* h)
{
    for (auto& el : h->elements)
        CertFreeCertificateContext(el->pCertContext);
    for (auto l : h->lower)
        CertFreeCertificateChain(l);
    h->magic = 0;
    delete h;
}

bool hostMatches(const WString& pattern, const WString& host)
{
    WString p = toUpperNoLocale(pattern), h = toUpperNoLocale(host);
    if (p.size() > 2 && p[0] == u'*' && p[1] == u'.') {
        auto dot = h.find(u'.');
        if (dot == WString::npos || dot == 0)
            return false;
        return h.substr(dot) == p.substr(1);
    }
    return p == h;
}

// Maps a trust status bit to the policy error it causes and the flag that waives it; an ignoreFlag
// of 0 means it cannot be waived.
struct PolicyCheck {
    DWORD bit;
    DWORD error;
    DWORD ignoreFlag;
};

} // namespace

} // namespace win::detail

namespace win {

using namespace detail;

// Returns TRUE whenever a context was built, even for an untrusted or broken chain; the verdict is
// in TrustStatus. The caller releases the result with CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, const FILETIME* pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void*,
                             PCCERT_CHAIN_CONTEXT* ppChainContext)
{
    // Cleared before validation, so a failing call does not leave an old pointer behind.
    if (ppChainContext)
        *ppChainContext = nullptr;
    if (!certFromHandle(pCertContext) || !ppChainContext ||
        (hChainEngine != HCCE_CURRENT_USER && hChainEngine != HCCE_LOCAL_MACHINE)) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    FILETIME when{};
    if (pTime)
        when = *pTime;
    else
        GetSystemTimeAsFileTime(&when);
    Builder builder(hChainEngine == HCCE_LOCAL_MACHINE, when, pChainPara);
    // The certificate's own store often holds its intermediates. These stores add candidates but
    // no trust, because m_roots is filled from ROOT alone.
    builder.addStore(pCertContext->hCertStore);
    builder.addStore(hAdditionalStore);
    std::vector<Evaluated> all = builder.build(pCertContext);
    ChainHolder* main = makeContext(all.front());
    if (dwFlags & CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS) {
        // Starts at 1, as the best path is already the main context. The main context takes over
        // the first reference of each lower one, so callers need not free them separately.
        for (std::size_t i = 1; i < all.size(); ++i)
            main->lower.push_back(&makeContext(all[i])->ctx);
        main->ctx.cLowerQualityChainContext = static_cast<DWORD>(main->lower.size());
        main->ctx.rgpLowerQualityChainContext = main->lower.empty() ? nullptr : main->lower.data();
    }
    *ppChainContext = &main->ctx;
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    ChainHolder* h = chainFromHandle(pChainContext);
    // fetch_sub returns the previous count, so 1 identifies the last reference. Null is accepted
    // and ignored.
    if (h && h->refs.fetch_sub(1) == 1)
        freeHolder(h);
}

// Shares the context instead of copying it: the same pointer comes back, and each duplicate needs
// its own free.
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    ChainHolder* h = chainFromHandle(pChainContext);
    if (!h)
        return nullptr;
    h->refs.fetch_add(1);
    return pChainContext;
}

// TRUE means that the policy could be evaluated, not that the chain passed; the outcome is in
// dwError, where 0 is a pass.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus)
{
    if (!pChainContext || !pPolicyStatus || !chainFromHandle(pChainContext)) {
        SetLastError(E_INVALIDARG);
        return FALSE;
    }
    // The policy is compared by pointer value, as these predefined policy identifiers are small
    // integers cast to a string pointer, not text.
    bool ssl = pszPolicyOID == CERT_CHAIN_POLICY_SSL;
    if (pszPolicyOID != CERT_CHAIN_POLICY_BASE && !ssl) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    pPolicyStatus->dwError = 0;
    pPolicyStatus->lChainIndex = -1;
    pPolicyStatus->lElementIndex = -1;
    DWORD flags = pPolicyPara ? pPolicyPara->dwFlags : 0;
    const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* sslPara =
        (ssl && pPolicyPara) ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara)
                             : nullptr;
    DWORD sslChecks = sslPara ? sslPara->fdwChecks : 0;
    // The SSL-specific ignore bits are translated into general policy flags, so the table below
    // needs to test just one set.
    if (sslChecks & SECURITY_FLAG_IGNORE_UNKNOWN_CA)
        flags |= CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    if (sslChecks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)
        flags |= CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG;
    if (sslChecks & SECURITY_FLAG_IGNORE_WRONG_USAGE)
        flags |= CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG;

    // Order is priority: the first applicable entry decides the error. A chain that is both
    // expired and untrusted reports CERT_E_UNTRUSTEDROOT; with unknown authorities allowed, it
    // reports CERT_E_EXPIRED. Under SSL a partial chain counts as an untrusted root and can be
    // waived the same way.
    const PolicyCheck checks[] = {
        {CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST, 0},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE, 0},
        {CERT_TRUST_IS_PARTIAL_CHAIN, ssl ? CERT_E_UNTRUSTEDROOT : CERT_E_CHAINING,
         ssl ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS,
         CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE, CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG},
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED, 0},
    };
    for (const auto& check : checks) {
        if (check.ignoreFlag && (flags & check.ignoreFlag))
            continue;
        if (!(pChainContext->TrustStatus.dwErrorStatus & check.bit))
            continue;
        pPolicyStatus->dwError = check.error;
        // Locates the first chain and element carrying the bit. An index stays at -1 when the bit
        // is not found at that level.
        for (DWORD ci = 0; ci < pChainContext->cChain; ++ci) {
            PCERT_SIMPLE_CHAIN chain = pChainContext->rgpChain[ci];
            if (!(chain->TrustStatus.dwErrorStatus & check.bit))
                continue;
            pPolicyStatus->lChainIndex = static_cast<LONG>(ci);
            for (DWORD ei = 0; ei < chain->cElement; ++ei)
                if (chain->rgpElement[ei]->TrustStatus.dwErrorStatus & check.bit) {
                    pPolicyStatus->lElementIndex = static_cast<LONG>(ei);
                    break;
                }
            break;
        }
        return TRUE;
    }
    // The remaining checks concern the SSL end certificate and are reached when no table entry
    // applied.
    if (!ssl || pChainContext->cChain == 0 || pChainContext->rgpChain[0]->cElement == 0)
        return TRUE;

    PCCERT_CONTEXT end = pChainContext->rgpChain[0]->rgpElement[0]->pCertContext;
    if (!(sslChecks & SECURITY_FLAG_IGNORE_WRONG_USAGE)) {
        std::set<std::string> has;
        // Server authentication is the default, including when no SSL parameters were passed.
        const char* wanted = (sslPara && sslPara->dwAuthType == AUTHTYPE_CLIENT) ? szOID_PKIX_KP_CLIENT_AUTH
                                                                                 : szOID_PKIX_KP_SERVER_AUTH;
        // Checked here because the chain may have been built without a requested usage. A
        // certificate without the extension passes.
        if (usages(end, has) && !has.count(wanted)) {
            pPolicyStatus->dwError = CERT_E_WRONG_USAGE;
            pPolicyStatus->lChainIndex = 0;
            pPolicyStatus->lElementIndex = 0;
            return TRUE;
        }
    }
    if (sslPara && sslPara->pwszServerName && !(sslChecks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
        WString host = sslPara->pwszServerName;
        std::vector<WString> names = altNames(end->pCertInfo, false, 0x82);
        // The common name is a fallback for when altNames returns nothing; otherwise it is
        // ignored, even if it would match.
        if (names.empty()) {
            WString cn = certNameString(end, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME));
            if (!cn.empty())
                names.push_back(cn);
        }
        // With no names at all, any_of is false and the result is a mismatch.
        bool ok = std::any_of(names.begin(), names.end(), [&](const WString& n) { return hostMatches(n, host); });
        if (!ok) {
            pPolicyStatus->dwError = CERT_E_CN_NO_MATCH;
            pPolicyStatus->lChainIndex = 0;
            pPolicyStatus->lElementIndex = 0;
        }
    }
    return TRUE;
}

} // namespace win
