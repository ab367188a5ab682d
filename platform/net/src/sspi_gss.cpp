// SSPI packages Negotiate, Kerberos and NTLM on GSSAPI (see win/sspi.h).
#include "sspi_internal.h"

#include <cstring>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <new>
#include <string>

#include "win/errors.h"

namespace win::sspi {

namespace {

// Runs the client side of an authentication handshake through GSSAPI and translates names, tokens,
// flags and status codes between it and SSPI. Credentials and contexts are heap objects whose
// addresses travel in dwLower of the handles. gssAcquire makes the credential, the first
// gssInitialize makes a context from it, and further rounds feed the peer's tokens into that same
// context until no more are needed. Mechanisms are told apart by the addresses of these static
// descriptors, not by content, so mechOf must keep returning these very objects.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
// The length counts the bytes of the literal without its terminating zero and must change with it.
gss_OID_desc kKerberos = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// cred stays GSS_C_NO_CREDENTIAL when the caller gave no identity; GSSAPI then uses the default
// credentials of the process. mech points to a static descriptor and is not released.
struct GssCredential {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_OID mech = nullptr;
};

// Owns ctx and target. The target is kept because each handshake round passes it to
// gss_init_sec_context again, while the caller's name is read in the first round only.
struct GssContext {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
    gss_OID mech = nullptr;
    bool complete = false;
};

// Exact, case-sensitive match. The null result is what isGssPackage takes as "not one of ours".
gss_OID mechOf(const std::string& package)
{
    if (package == "Negotiate") {
        return &kSpnego;
    }
    if (package == "Kerberos") {
        return &kKerberos;
    }
    if (package == "NTLM") {
        return &kNtlm;
    }
    return nullptr;
}

// GSS_ROUTINE_ERROR masks out supplementary bits such as GSS_S_CONTINUE_NEEDED, so an unfinished
// handshake maps to SEC_E_OK here and gssInitialize tests that bit itself.
SECURITY_STATUS statusOf(OM_uint32 major)
{
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_COMPLETE:
        return SEC_E_OK;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
        return SEC_E_TARGET_UNKNOWN;
    case GSS_S_NO_CRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
        return SEC_E_NO_CREDENTIALS;
    case GSS_S_CREDENTIALS_EXPIRED:
        return SEC_E_LOGON_DENIED;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
        return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_MECH:
        return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_NO_CONTEXT:
        return SEC_E_INVALID_HANDLE;
    case GSS_S_CONTEXT_EXPIRED:
        return SEC_E_CONTEXT_EXPIRED;
    default:
        return SEC_E_INTERNAL_ERROR;
    }
}

// Returns the first match as a pointer into the caller's own array, so writes through it reach the
// caller. A null desc simply yields null.
SecBuffer* findBuffer(SecBufferDesc* desc, ULONG type)
{
    for (ULONG i = 0; desc && i < desc->cBuffers; ++i) {
        if (desc->pBuffers[i].BufferType == type) {
            return &desc->pBuffers[i];
        }
    }
    return nullptr;
}

} // namespace

bool isGssPackage(const std::string& package) { return mechOf(package) != nullptr; }

SECURITY_STATUS gssAcquire(const std::string& package, void* authData, PCredHandle credential)
{
    auto* c = new (std::nothrow) GssCredential;
    if (!c) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    c->mech = mechOf(package);
    if (authData) {
        const auto* id = static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        // The given lengths bound the strings, so they need no terminating zero; a null field
        // becomes an empty string.
        std::string user(reinterpret_cast<const char*>(id->User), id->User ? id->UserLength : 0);
        std::string domain(reinterpret_cast<const char*>(id->Domain), id->Domain ? id->DomainLength : 0);
        std::string password(reinterpret_cast<const char*>(id->Password), id->Password ? id->PasswordLength : 0);
        std::string nameText;
        gss_OID nameType = GSS_C_NT_USER_NAME;
        // User ann in domain CORP becomes "CORP\ann" for NTLM and "ann@CORP" for the other
        // packages.
        if (c->mech == &kNtlm) {
            nameText = domain.empty() ? user : domain + "\\" + user;
        } else {
            nameText = domain.empty() ? user : user + "@" + domain;
        }
        gss_buffer_desc nameBuffer{nameText.size(), nameText.data()};
        gss_name_t name = GSS_C_NO_NAME;
        OM_uint32 minor = 0;
        OM_uint32 major = gss_import_name(&minor, &nameBuffer, nameType, &name);
        if (GSS_ERROR(major)) {
            explicit_bzero(password.data(), password.size());
            delete c;
            return SEC_E_NO_CREDENTIALS;
        }
        // For Negotiate the password obtains a Kerberos credential, while c->mech stays SPNEGO so
        // that the context still negotiates.
        gss_OID mech = c->mech == &kSpnego ? &kKerberos : c->mech;
        gss_OID_set_desc mechs{1, mech};
        gss_buffer_desc secret{password.size(), password.data()};
        major = gss_acquire_cred_with_password(&minor, name, &secret, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                               &c->cred, nullptr, nullptr);
        // secret points into password, so the wipe has to wait until the acquire call is done.
        // explicit_bzero is used because a plain memset before destruction may be optimised away.
        // The caller's own copy is untouched.
        explicit_bzero(password.data(), password.size());
        gss_release_name(&minor, &name);
        if (GSS_ERROR(major)) {
            delete c;
            // A bare GSS_S_FAILURE is reported as a refused logon here, where statusOf would make
            // it SEC_E_INTERNAL_ERROR.
            return major == GSS_S_FAILURE ? SEC_E_LOGON_DENIED : statusOf(major);
        }
    }
    // From here the handle owns the object, and gssFreeCredential must release it.
    credential->dwLower = reinterpret_cast<ULONG_PTR>(c);
    credential->dwUpper = kGssCredential;
    return SEC_E_OK;
}

void gssFreeCredential(PCredHandle credential)
{
    auto* c = reinterpret_cast<GssCredential*>(credential->dwLower);
    OM_uint32 minor = 0;
    if (c->cred != GSS_C_NO_CREDENTIAL) {
        gss_release_cred(&minor, &c->cred);
    }
    delete c;
}

// Performs one handshake round: finds or creates the context, hands the peer's token to GSSAPI and
// delivers the answer token in the output buffer. newContext is written only on success.
SECURITY_STATUS gssInitialize(PCredHandle credential, PCtxtHandle context, const char* targetName,
                              ULONG contextRequests, SecBufferDesc* input, PCtxtHandle newContext,
                              SecBufferDesc* output, ULONG* contextAttributes)
{
    auto* cred = reinterpret_cast<GssCredential*>(credential->dwLower);
    GssContext* ctx = nullptr;
    bool created = false;
    OM_uint32 minor = 0;
    if (context && context->dwUpper == kGssContext) {
        ctx = reinterpret_cast<GssContext*>(context->dwLower);
    } else {
        ctx = new (std::nothrow) GssContext;
        if (!ctx) {
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        // Tells fail below whether this call owns the context.
        created = true;
        ctx->mech = cred->mech;
        if (targetName && targetName[0]) {
            // "class/host[:port]" becomes the host-based service "class@host"
            std::string spn(targetName);
            size_t slash = spn.find('/');
            std::string service = slash == std::string::npos ? spn : spn.substr(0, slash) + "@" + spn.substr(slash + 1);
            // The search starts at the "@": "HTTP/web:8080" becomes "HTTP@web:8080" and is cut to
            // "HTTP@web". Without a slash there is no "@", the search starts at npos and nothing
            // is cut.
            size_t colon = service.find(':', service.find('@'));
            if (colon != std::string::npos) {
                service.resize(colon);
            }
            gss_buffer_desc nameBuffer{service.size(), service.data()};
            if (GSS_ERROR(gss_import_name(&minor, &nameBuffer, GSS_C_NT_HOSTBASED_SERVICE, &ctx->target))) {
                delete ctx;
                return SEC_E_TARGET_UNKNOWN;
            }
        }
    }
    // Cleans up only a context made in this call, since no handle refers to it yet. One from an
    // earlier round still belongs to the caller's handle, and freeing it here would make the later
    // DeleteSecurityContext free it twice.
    auto fail = [&](SECURITY_STATUS status) {
        if (created) {
            OM_uint32 m = 0;
            if (ctx->ctx != GSS_C_NO_CONTEXT) {
                gss_delete_sec_context(&m, &ctx->ctx, GSS_C_NO_BUFFER);
            }
            if (ctx->target != GSS_C_NO_NAME) {
                gss_release_name(&m, &ctx->target);
            }
            delete ctx;
        }
        return status;
    };
    SecBuffer* in = findBuffer(input, SECBUFFER_TOKEN);
    gss_buffer_desc inToken{in ? in->cbBuffer : 0, in ? in->pvBuffer : nullptr};
    gss_buffer_desc outToken{0, nullptr};
    OM_uint32 flags = 0;
    // The request bits of the two interfaces are separate sets, so each is mapped by hand;
    // requests without a line here do not reach GSSAPI.
    if (contextRequests & ISC_REQ_MUTUAL_AUTH) {
        flags |= GSS_C_MUTUAL_FLAG;
    }
    if (contextRequests & ISC_REQ_DELEGATE) {
        flags |= GSS_C_DELEG_FLAG;
    }
    if (contextRequests & ISC_REQ_REPLAY_DETECT) {
        flags |= GSS_C_REPLAY_FLAG;
    }
    if (contextRequests & ISC_REQ_SEQUENCE_DETECT) {
        flags |= GSS_C_SEQUENCE_FLAG;
    }
    if (contextRequests & ISC_REQ_CONFIDENTIALITY) {
        flags |= GSS_C_CONF_FLAG;
    }
    if (contextRequests & ISC_REQ_INTEGRITY) {
        flags |= GSS_C_INTEG_FLAG;
    }
    OM_uint32 retFlags = 0;
    // ctx->ctx is both input and output: GSS_C_NO_CONTEXT opens a new context, and later rounds
    // continue the stored one. The 0 asks for the default lifetime.
    OM_uint32 major = gss_init_sec_context(&minor, cred->cred, &ctx->ctx, ctx->target, ctx->mech, flags, 0,
                                           GSS_C_NO_CHANNEL_BINDINGS, in ? &inToken : GSS_C_NO_BUFFER, nullptr,
                                           &outToken, &retFlags, nullptr);
    if (GSS_ERROR(major)) {
        OM_uint32 m = 0;
        // GSSAPI may produce a token even with an error; it is dropped, not delivered.
        gss_release_buffer(&m, &outToken);
        return fail(statusOf(major));
    }
    SecBuffer* out = findBuffer(output, SECBUFFER_TOKEN);
    if (outToken.length > 0) {
        if (!out) {
            gss_release_buffer(&minor, &outToken);
            return fail(SEC_E_INVALID_TOKEN);
        }
        if (contextRequests & ISC_REQ_ALLOCATE_MEMORY) {
            // Copied because the caller frees with FreeContextBuffer, that is free, whereas GSSAPI
            // memory must go back through gss_release_buffer.
            void* copy = std::malloc(outToken.length);
            if (!copy) {
                gss_release_buffer(&minor, &outToken);
                return fail(SEC_E_INSUFFICIENT_MEMORY);
            }
            std::memcpy(copy, outToken.value, outToken.length);
            out->pvBuffer = copy;
        } else if (!out->pvBuffer || out->cbBuffer < outToken.length) {
            gss_release_buffer(&minor, &outToken);
            return fail(SEC_E_BUFFER_TOO_SMALL);
        } else {
            std::memcpy(out->pvBuffer, outToken.value, outToken.length);
        }
        // On entry cbBuffer is the capacity of a caller-supplied buffer, on return the token
        // length. It is 0 when there is nothing to send.
        out->cbBuffer = static_cast<ULONG>(outToken.length);
    } else if (out) {
        out->cbBuffer = 0;
    }
    gss_release_buffer(&minor, &outToken);
    if (contextAttributes) {
        *contextAttributes = contextRequests & ~ISC_REQ_ALLOCATE_MEMORY;
    }
    newContext->dwLower = reinterpret_cast<ULONG_PTR>(ctx);
    newContext->dwUpper = kGssContext;
    ctx->complete = major == GSS_S_COMPLETE;
    // On SEC_I_CONTINUE_NEEDED the caller sends the token and calls again with the peer's reply.
    return major & GSS_S_CONTINUE_NEEDED ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

// Expects a valid GSSAPI handle; DeleteSecurityContext checks the tag beforehand and clears the
// handle afterwards.
void gssDeleteContext(PCtxtHandle context)
{
    auto* ctx = reinterpret_cast<GssContext*>(context->dwLower);
    OM_uint32 minor = 0;
    if (ctx->ctx != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &ctx->ctx, GSS_C_NO_BUFFER);
    }
    if (ctx->target != GSS_C_NO_NAME) {
        gss_release_name(&minor, &ctx->target);
    }
    delete ctx;
}

} // namespace win::sspi
