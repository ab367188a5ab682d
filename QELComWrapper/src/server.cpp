// The COM automation server of the client module: the session object, the wrapper object, their
// class factories, dispatch by name and the registration under HKEY_CLASSES_ROOT.
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "QELComWrapper/qel_com_wrapper.h"
#include "binder.h"
#include "win/module.h"
#include "win/text.h"
#include "zorvak/registry_parameter.h"

using namespace win;

// C linkage keeps the entry point names unmangled, and default visibility keeps them exported, so
// the loader can find them by name.
#define QELCOM_EXPORT extern "C" __attribute__((visibility("default")))

namespace qelcom {
namespace {

// Counts the live session and wrapper objects plus the type infos handed out. DllCanUnloadNow
// reads it together with g_locks, so each increment needs its matching decrement or the server
// stays in memory.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// The sessions this server began and has not ended, by handle: only these reach the module.
std::mutex& liveLock()
{
    // A function-local static is built on first use, and that initialisation is thread-safe, so
    // the order in which globals are constructed does not matter.
    static std::mutex m;
    return m;
}
// Shared by all wrapper objects in the process. Take liveLock before touching the set; the
// function itself does not lock.
std::set<LONGLONG>& liveHandles()
{
    static std::set<LONGLONG> s;
    return s;
}
// The lock is released on return, so the answer describes the moment of the lookup.
bool isLive(LONGLONG h)
{
    std::lock_guard<std::mutex> lock(liveLock());
    return liveHandles().count(h) != 0;
}

// Gives the caller a new BSTR to own. Null stays null, while an empty string becomes an allocated
// BSTR of length 0. The bad_alloc is turned into E_UNEXPECTED by guarded, under which the wrapper
// methods call this.
BSTR toBstr(const char* ansi)
{
    if (!ansi)
        return nullptr;
    const WString wide = ansiToWide(ansi);
    BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (!b)
        throw std::bad_alloc();
    return b;
}

// A null BSTR gives no text.
bool toAnsi(BSTR b, std::string& out)
{
    if (!b)
        return false;
    // The length comes from the BSTR's own prefix, so an embedded null does not cut the conversion
    // short.
    out = wideToAnsi(WStringView(b, SysStringLen(b)));
    return true;
}

// Declared ahead because the classes below return these descriptions, while the tables themselves
// need the finished interfaces.
const com::InterfaceDesc& sessionDesc();
const com::InterfaceDesc& wrapperDesc();

// IUnknown and IDispatch for one dual interface over its description.
template <class Interface>
class DualObject : public Interface {
public:
    DualObject() { ++g_objects; }
    // Virtual because Release deletes through this base: the wrapper's binder, and with it the
    // library handle, is destroyed only if the derived destructor runs.
    virtual ~DualObject() { --g_objects; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // The three ids share one pointer, since the dual interface derives from IDispatch and
        // that from IUnknown.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == ownIid()) {
            *ppv = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_refs); }
    ULONG Release() override
    {
        // The decremented value is kept in a local because m_refs must not be read again: another
        // thread may drop the last reference, and after the delete the member no longer exists.
        const long left = --m_refs;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    // Made from the description the dispatch uses, so names and DISPIDs cannot drift apart; it
    // counts as an object of this server while a client holds it.
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** pp) override
    {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        // Index 0 is the single valid one, in line with the count of 1 reported by
        // GetTypeInfoCount.
        if (index != 0)
            return DISP_E_BADINDEX;
        return com::createDispatchTypeInfo(description(), 1, 0, pp, &g_objects);
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return com::dispatchIdsOfNames(description(), names, count, ids);
    }
    // Looks up the id in the description and runs that row's function. The EXCEPINFO is left
    // unused, so a failure reaches the client as an HRESULT without further text.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override
    {
        // The cast to Interface must come before the pointer turns into void*, because the table
        // functions cast it back to exactly that type.
        return com::dispatchInvoke(description(), static_cast<Interface*>(this), id, flags, params, result, argErr);
    }

protected:
    virtual const IID& ownIid() const = 0;
    virtual const com::InterfaceDesc& description() const = 0;

private:
    // Starts at 1: whoever creates the object holds the first reference and must release it or
    // pass it on.
    std::atomic<long> m_refs{1};
};

// Carries a module handle as a number between calls. It does not own the module session: releasing
// this object ends nothing, and endSession on the wrapper is what does. setHandle takes any value,
// as the check against the live set happens when the wrapper uses it.
class CQELSession final : public DualObject<IQELSession> {
public:
    HRESULT setHandle(LONGLONG lHandle) override
    {
        m_handle = lHandle;
        return S_OK;
    }
    HRESULT getHandle(LONGLONG* plHandle) override
    {
        if (!plHandle)
            return E_POINTER;
        *plHandle = m_handle;
        return S_OK;
    }

protected:
    const IID& ownIid() const override { return IID_IQELSession; }
    const com::InterfaceDesc& description() const override { return sessionDesc(); }

private:
    // Zero means no module session: not begun, failed to begin, or ended.
    LONGLONG m_handle = 0;
};

// Runs the module's functions for a session object. Apart from beginSession and endSession, the
// methods go through withSession, which turns the object into a checked handle, and exceptions
// become E_UNEXPECTED before they can cross the COM boundary.
class CQEL_ComWrapperImpl final : public DualObject<IQEL_ComWrapperImpl> {
public:
    HRESULT beginSession(IQELSession** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        try {
            // Created with one reference, which passes to the caller through out. The caller must
            // release it even when a failure is returned below; its handle is then still 0.
            auto* session = new CQELSession();
            *out = session; // handed out in every case
            std::string installRoot;
            zorvak::ZorvakRegistryParameter machine(HKEY_LOCAL_MACHINE);
            machine.getString(std::string("Software\\Zorvak"), std::string("InstallRoot"), installRoot, std::string());
            // The plain name is tried first, and the registry's install folder joins the DLL
            // search path only if that fails. An absent or empty InstallRoot skips the second
            // attempt.
            if (!m_binder.load("QEL_Module.DLL") && !installRoot.empty()) {
                SetDllDirectoryA(installRoot.c_str());
                m_binder.load("QEL_Module.DLL");
            }
            // Tells only that the library is in memory. If the entry for beginning a session was
            // not bound, the next call throws and the handler below answers E_UNEXPECTED.
            if (!m_binder.loaded())
                return E_UNEXPECTED;
            QelHandle h = m_binder.beginSession();
            if (!h)
                return E_FAIL;
            // Goes through intptr_t so that the pointer survives the trip to a 64-bit integer;
            // handleOf makes the same trip backwards.
            const auto value = static_cast<LONGLONG>(reinterpret_cast<std::intptr_t>(h));
            {
                // Recorded as live before the session object receives the value, so the handle is
                // already accepted once a client can read it.
                std::lock_guard<std::mutex> lock(liveLock());
                liveHandles().insert(value);
            }
            return session->setHandle(value);
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

    // Ends the module session and resets the object to 0. A second call on the same object
    // therefore finds 0, skips the module and returns S_OK.
    HRESULT endSession(IQELSession* s) override
    {
        return guarded([&] {
            if (!s)
                return E_UNEXPECTED;
            LONGLONG h = 0;
            s->getHandle(&h);
            if (h != 0) {
                {
                    // The erase is check and removal in one step, so when two calls end the same
                    // handle, one gets 1 and goes on to the module, the other gets 0 and
                    // E_INVALIDARG. The same happens to a second session object given a copy of
                    // the handle. The lock is dropped before the module is called.
                    std::lock_guard<std::mutex> lock(liveLock());
                    if (liveHandles().erase(h) == 0)
                        return E_INVALIDARG;
                }
                m_binder.endSession(handleOf(h));
            }
            s->setHandle(0);
            return S_OK;
        });
    }

    HRESULT getConnectedPKIUser(IQELSession* s, BSTR* out) override
    {
        // A null text from the module is passed on as a null BSTR with S_OK, unlike
        // getResponseDocument, where null is a failure.
        return withSession(s, true, [&](QelHandle h) {
            if (!out)
                return E_POINTER;
            *out = toBstr(m_binder.getConnectedPKIUser(h));
            return S_OK;
        });
    }

    HRESULT getLastErrorCode(IQELSession* s, LONG* out) override
    {
        // The session is optional here, so the error can still be asked for without one: the
        // module is then given a null handle. A non-zero handle must still be live.
        return withSession(s, false, [&](QelHandle h) {
            if (!out)
                return E_POINTER;
            *out = m_binder.getLastErrorCode(h);
            return S_OK;
        });
    }

    HRESULT getLastErrorMessage(IQELSession* s, BSTR* out) override
    {
        return withSession(s, false, [&](QelHandle h) {
            if (!out)
                return E_POINTER;
            *out = toBstr(m_binder.getLastErrorMessage(h));
            return S_OK;
        });
    }

    HRESULT addAttachment(IQELSession* s, BSTR file) override
    {
        return textCall(s, file, &CQELModuleBinder::addAttachment);
    }
    HRESULT setRequestDocument(IQELSession* s, BSTR file) override
    {
        return textCall(s, file, &CQELModuleBinder::setRequestDocument);
    }
    HRESULT setWorkingDirectory(IQELSession* s, BSTR folder) override
    {
        return textCall(s, folder, &CQELModuleBinder::setWorkingDirectory);
    }

    HRESULT getResponseDocument(IQELSession* s, BSTR* out) override
    {
        return withSession(s, true, [&](QelHandle h) {
            if (!out)
                return E_POINTER;
            // Null from the module means there is no document and gives E_FAIL; out is not written
            // in that case.
            const char* text = m_binder.getResponseDocument(h);
            if (!text)
                return E_FAIL;
            *out = toBstr(text);
            return S_OK;
        });
    }

    HRESULT getAttachment(IQELSession* s, LONG index, BSTR* out) override
    {
        return withSession(s, true, [&](QelHandle h) {
            if (!out)
                return E_POINTER;
            // The index goes to the module as it is, with no range check here; a null answer
            // becomes E_FAIL.
            const char* text = m_binder.getAttachment(h, index);
            if (!text)
                return E_FAIL;
            *out = toBstr(text);
            return S_OK;
        });
    }

    HRESULT call(IQELSession* s) override
    {
        // The module reports success as non-zero, the reverse of an HRESULT, where S_OK is 0.
        return withSession(s, true, [&](QelHandle h) { return m_binder.call(h) != 0 ? S_OK : E_FAIL; });
    }

    HRESULT getNumberOfAttachments(IQELSession* s, LONG* out) override
    {
        return withSession(s, true, [&](QelHandle h) {
            if (!out)
                return E_POINTER;
            *out = m_binder.getNumberOfAttachments(h);
            return S_OK;
        });
    }

protected:
    const IID& ownIid() const override { return IID_IQEL_ComWrapperImpl; }
    const com::InterfaceDesc& description() const override { return wrapperDesc(); }

private:
    static QelHandle handleOf(LONGLONG h) { return reinterpret_cast<QelHandle>(static_cast<std::intptr_t>(h)); }

    template <typename F>
    static HRESULT guarded(F f)
    {
        try {
            return f();
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

    // The session's handle, checked: a handle this server did not begin (or has ended) is
    // refused before it reaches the module. `required`: a null session answers E_UNEXPECTED
    // (else it stands for the handle 0).
    template <typename F>
    HRESULT withSession(IQELSession* s, bool required, F f)
    {
        return guarded([&] {
            if (!s && required)
                return E_UNEXPECTED;
            LONGLONG h = 0;
            if (s && FAILED(s->getHandle(&h)))
                return E_UNEXPECTED;
            // Zero passes the check and reaches the module as a null handle, so a session that was
            // never begun is answered by the module itself.
            if (h != 0 && !isLive(h))
                return E_INVALIDARG;
            return f(handleOf(h));
        });
    }

    // Common path of the three methods that hand one text to the module, chosen by member pointer.
    // A null BSTR arrives there as a null pointer and not as "". The converted string lives until
    // the call returns, so the module's pointer is good for the call itself.
    HRESULT textCall(IQELSession* s, BSTR text, int (CQELModuleBinder::*fn)(QelHandle, const char*))
    {
        return withSession(s, true, [&](QelHandle h) {
            std::string ansi;
            const bool has = toAnsi(text, ansi);
            return (m_binder.*fn)(h, has ? ansi.c_str() : nullptr) != 0 ? S_OK : E_FAIL;
        });
    }

    CQELModuleBinder m_binder;
};

// ---- descriptions for IDispatch ----
IQELSession* sessionArg(const VARIANT& v)
{
    if (!v.pdispVal)
        return nullptr;
    IQELSession* s = nullptr;
    // An object that is not a session throws here, while the argument is being prepared, so the
    // wrapper method is not entered.
    if (FAILED(v.pdispVal->QueryInterface(IID_IQELSession, reinterpret_cast<void**>(&s))))
        throw 0;
    s->Release(); // the argument holds its own reference for the call
    return s;
}

// Moves the BSTR into the result without copying; it then belongs to the VARIANT. A null is still
// typed VT_BSTR.
void bstrResult(VARIANT* r, BSTR b)
{
    r->vt = VT_BSTR;
    r->bstrVal = b;
}

// One row per method: DISPID, name, parameters and the function that Invoke runs. A parameter
// marked true is an output, written to r and not read from a. The DISPIDs must agree with those
// noted in the public header.
const com::InterfaceDesc& sessionDesc()
{
    static const com::InterfaceDesc desc{
        "IQELSession",
        IID_IQELSession,
        "IQELSession Interface",
        {
            {1, "setHandle", {{"lHandle", VT_I8}}, true,
             [](void* o, VARIANT* a, VARIANT*) { return static_cast<IQELSession*>(o)->setHandle(a[0].llVal); }},
            {2, "getHandle", {{"plHandle", VT_I8, true}}, true,
             [](void* o, VARIANT*, VARIANT* r) {
                 r->vt = VT_I8;
                 return static_cast<IQELSession*>(o)->getHandle(&r->llVal);
             }},
        }};
    return desc;
}

IQEL_ComWrapperImpl* self(void* o) { return static_cast<IQEL_ComWrapperImpl*>(o); }

// The wrapper's dispatch table. Inputs sit in a in declared order: for getAttachment with index 2,
// a[0] is the session and a[1].lVal is 2. Names and ids are what late-bound clients see, so
// changing either breaks them.
const com::InterfaceDesc& wrapperDesc()
{
    using com::ParamDesc;
    // The first two calls on a session name it pISession, as beginSession does; the others pSession.
    const ParamDesc firstSession{"pISession", VT_DISPATCH};
    const ParamDesc session{"pSession", VT_DISPATCH};
    static const com::InterfaceDesc desc{
        "IQEL_ComWrapperImpl",
        IID_IQEL_ComWrapperImpl,
        "IQEL_ComWrapperImpl Interface",
        {
            {1, "beginSession", {{"pISession", VT_DISPATCH, true}}, false,
             [](void* o, VARIANT*, VARIANT* r) {
                 // The reference made by beginSession moves into r without another AddRef. It is
                 // stored whatever hr says, since a session object is handed out on failure too.
                 IQELSession* s = nullptr;
                 const HRESULT hr = self(o)->beginSession(&s);
                 r->vt = VT_DISPATCH;
                 r->pdispVal = s;
                 return hr;
             }},
            {2, "endSession", {firstSession}, false,
             [](void* o, VARIANT* a, VARIANT*) { return self(o)->endSession(sessionArg(a[0])); }},
            {3, "getConnectedPKIUser", {firstSession, {"pStrUser", VT_BSTR, true}}, false,
             [](void* o, VARIANT* a, VARIANT* r) {
                 // The local starts as null, so when the method fails r still receives a
                 // well-formed VT_BSTR holding null.
                 BSTR b = nullptr;
                 const HRESULT hr = self(o)->getConnectedPKIUser(sessionArg(a[0]), &b);
                 bstrResult(r, b);
                 return hr;
             }},
            {4, "getLastErrorCode", {session, {"plErrorCode", VT_I4, true}}, false,
             [](void* o, VARIANT* a, VARIANT* r) {
                 r->vt = VT_I4;
                 return self(o)->getLastErrorCode(sessionArg(a[0]), &r->lVal);
             }},
            {5, "getLastErrorMessage", {session, {"pStrErrorString", VT_BSTR, true}}, false,
             [](void* o, VARIANT* a, VARIANT* r) {
                 BSTR b = nullptr;
                 const HRESULT hr = self(o)->getLastErrorMessage(sessionArg(a[0]), &b);
                 bstrResult(r, b);
                 return hr;
             }},
            {6, "addAttachment", {session, {"strAttachmentFile", VT_BSTR}}, false,
             [](void* o, VARIANT* a, VARIANT*) { return self(o)->addAttachment(sessionArg(a[0]), a[1].bstrVal); }},
            {7, "setRequestDocument", {session, {"strRequestFile", VT_BSTR}}, false,
             [](void* o, VARIANT* a, VARIANT*) { return self(o)->setRequestDocument(sessionArg(a[0]), a[1].bstrVal); }},
            {8, "getResponseDocument", {session, {"pStrResponseDocument", VT_BSTR, true}}, false,
             [](void* o, VARIANT* a, VARIANT* r) {
                 BSTR b = nullptr;
                 const HRESULT hr = self(o)->getResponseDocument(sessionArg(a[0]), &b);
                 bstrResult(r, b);
                 return hr;
             }},
            {9, "getAttachment", {session, {"index", VT_I4}, {"pStrAttachment", VT_BSTR, true}}, false,
             [](void* o, VARIANT* a, VARIANT* r) {
                 BSTR b = nullptr;
                 const HRESULT hr = self(o)->getAttachment(sessionArg(a[0]), a[1].lVal, &b);
                 bstrResult(r, b);
                 return hr;
             }},
            {10, "call", {session}, false,
             [](void* o, VARIANT* a, VARIANT*) { return self(o)->call(sessionArg(a[0])); }},
            {11, "getNumberOfAttachments", {session, {"pNbAttachment", VT_I4, true}}, false,
             [](void* o, VARIANT* a, VARIANT* r) {
                 // The type is set first and the method then writes straight into the matching
                 // union member.
                 r->vt = VT_I4;
                 return self(o)->getNumberOfAttachments(sessionArg(a[0]), &r->lVal);
             }},
            {12, "setWorkingDirectory", {session, {"strWorkingDirectory", VT_BSTR}}, false,
             [](void* o, VARIANT* a, VARIANT*) { return self(o)->setWorkingDirectory(sessionArg(a[0]), a[1].bstrVal); }},
        }};
    return desc;
}

// Points at the same two descriptions that dispatch uses, so the registered library matches what
// Invoke accepts. They are statics, so the stored pointers stay valid.
const com::TypeLibDesc& typeLib()
{
    static const com::TypeLibDesc lib{"QELComWrapper", LIBID_QELComWrapper, 1, 0, "QELComWrapper 1.0 Type Library",
                                      {&sessionDesc(), &wrapperDesc()}};
    return lib;
}

// Read by both registration and unregistration, so a class added here is covered by the two. A new
// row also needs a factory branch in DllGetClassObject.
const com::ClassRegistration kClasses[] = {
    {CLSID_QELSession, "CQELSession Object", "QELComWrapper.QELSession.1", "QELComWrapper.QELSession",
     LIBID_QELComWrapper, LIBID_QELComWrapper},
    {CLSID_QEL_ComWrapperImpl, "CQEL_ComWrapperImpl Object", "QELComWrapper.QEL_ComWrapperImpl.1",
     "QELComWrapper.QEL_ComWrapperImpl", LIBID_QELComWrapper, LIBID_QELComWrapper},
};

// ---- class factories ----
template <class Object>
class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            // No AddRef is needed, as the factory's count is fixed. Factories are not part of
            // g_objects either, so a client that needs the server kept loaded through one uses
            // LockServer.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // made once per process and never freed, as a module's static factory
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        Object* o = new (std::nothrow) Object();
        if (!o)
            return E_OUTOFMEMORY;
        // The object starts at 1. A successful query makes it 2 and the Release leaves 1, the
        // client's. If the interface is refused, the same Release takes it from 1 to 0 and deletes
        // it.
        const HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override
    {
        // Calls must come in pairs, since the count goes down without a check for zero.
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }
};

// Uses the address of a function in this server, so the path found is that of this module and not
// of the host process.
std::string modulePath() { return com::modulePathOf(reinterpret_cast<const void*>(&typeLib)); }

} // namespace
} // namespace qelcom

using namespace qelcom;

// Picks the factory by class id and lets it answer for the interface, so a known class with an
// unsupported riid gives E_NOINTERFACE, not CLASS_E_CLASSNOTAVAILABLE.
QELCOM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    static Factory<CQELSession> sessionFactory;
    static Factory<CQEL_ComWrapperImpl> wrapperFactory;
    if (clsid == CLSID_QELSession)
        return sessionFactory.QueryInterface(riid, ppv);
    if (clsid == CLSID_QEL_ComWrapperImpl)
        return wrapperFactory.QueryInterface(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

// One object still held, or one lock outstanding, is enough for S_FALSE.
QELCOM_EXPORT HRESULT DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

QELCOM_EXPORT HRESULT DllRegisterServer()
{
    const std::string path = modulePath();
    if (path.empty())
        return E_UNEXPECTED;
    HRESULT hr = com::registerAppId(LIBID_QELComWrapper, "QELComWrapper", "QELComWrapper.DLL");
    // After the first failure the remaining steps are skipped and that error is returned; entries
    // already written stay in place.
    for (const com::ClassRegistration& c : kClasses)
        if (SUCCEEDED(hr))
            hr = com::registerClass(c, path);
    if (SUCCEEDED(hr))
        hr = com::registerTypeLib(typeLib(), path);
    return hr;
}

// Unlike registration it does not stop on the way: each removal is attempted, and the result
// reported is that of the type library alone.
QELCOM_EXPORT HRESULT DllUnregisterServer()
{
    com::unregisterAppId(LIBID_QELComWrapper, "QELComWrapper.DLL");
    for (const com::ClassRegistration& c : kClasses)
        com::unregisterClass(c);
    return com::unregisterTypeLib(typeLib());
}
