// ITypeInfo of a dual interface, made from the same description that its IDispatch uses.
#include <new>
#include <vector>

#include "win/com.h"
#include "win/text.h"

namespace win {

// Builds an ITypeInfo that answers from an InterfaceDesc, so the type information a client reads
// and the calls it makes come from one source. The factory at the end hands out an object holding
// one reference, which lives until Release drops the last. GetFuncDesc finds a method by its
// position, while GetNames and GetDocumentation find it by dispatch id. Name lookup and calls are
// passed on to dispatchIdsOfNames and dispatchInvoke with the same description. Descriptors given
// out are heap blocks that must come back through the matching Release method.
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace com {
namespace {

// The length is passed on explicitly, so zeros inside the text survive. The caller owns the
// returned string; null means the allocation failed, since even an empty text yields a non-null
// BSTR.
BSTR bstrOf(const std::string& utf8)
{
    const WString wide = utf8ToWide(utf8);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// One method as a dispatch function: its [in] parameters and its [out, retval].
struct DispatchView {
    // These pointers lead into the params of the MethodDesc, so a view must not outlive its
    // description.
    std::vector<const ParamDesc*> ins;
    const ParamDesc* retval = nullptr;
};

DispatchView viewOf(const MethodDesc& m)
{
    DispatchView v;
    for (const ParamDesc& p : m.params) {
        // The result is taken out wherever it stands and the others keep their order: add(a, b,
        // sum) with sum as retval gives ins {a, b}. If several were marked, the last would win.
        if (p.retval)
            v.retval = &p;
        else
            v.ins.push_back(&p);
    }
    return v;
}

class DispatchTypeInfo final : public ITypeInfo {
public:
    DispatchTypeInfo(const InterfaceDesc& desc, WORD major, WORD minor, std::atomic<long>* objects)
        : m_desc(desc), m_major(major), m_minor(minor), m_objects(objects)
    {
        // The counter is optional. The destructor takes back this increment, so the counter must
        // outlive the object.
        if (m_objects)
            ++*m_objects;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // Both ids get the same pointer, and the reference added here belongs to the caller.
        if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
            *ppv = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_refs); }
    ULONG Release() override
    {
        // The count is kept in a local because the member is gone once the object has deleted
        // itself.
        const long left = --m_refs;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT GetTypeAttr(TYPEATTR** out) override
    {
        if (!out)
            return E_POINTER;
        // Value initialisation zeroes the fields not set below, among them the counts of variables
        // and implemented types, which agrees with GetVarDesc and GetRefTypeOfImplType finding
        // nothing.
        auto* attr = new (std::nothrow) TYPEATTR{};
        if (!(*out = attr))
            return E_OUTOFMEMORY;
        attr->guid = m_desc.iid;
        attr->memidConstructor = MEMBERID_NIL;
        attr->memidDestructor = MEMBERID_NIL;
        attr->cbSizeInstance = sizeof(void*);
        attr->typekind = TKIND_DISPATCH;
        attr->cFuncs = static_cast<WORD>(m_desc.methods.size());
        attr->cbSizeVft = static_cast<WORD>(7 * sizeof(void*)); // IUnknown and IDispatch
        attr->cbAlignment = static_cast<WORD>(alignof(void*));
        attr->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
        attr->wMajorVerNum = m_major;
        attr->wMinorVerNum = m_minor;
        return S_OK;
    }
    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

    HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // The index is a position in the description, not a dispatch id: a method with id 1 may
        // well stand at index 0.
        if (index >= m_desc.methods.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const MethodDesc& m = m_desc.methods[index];
        const DispatchView view = viewOf(m);
        auto* f = new (std::nothrow) FUNCDESC{};
        // A method without inputs gets no array, so a null pointer is a failure only when there
        // are inputs. That is why the check below tests both.
        ELEMDESC* params = view.ins.empty() ? nullptr : new (std::nothrow) ELEMDESC[view.ins.size()]{};
        if (!f || (!view.ins.empty() && !params)) {
            // Either allocation may have succeeded alone; deleting the null one does nothing.
            delete f;
            delete[] params;
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < view.ins.size(); ++i) {
            params[i].tdesc.vt = view.ins[i]->vt;
            params[i].paramdesc.wParamFlags = PARAMFLAG_FIN;
        }
        f->memid = m.dispid;
        f->lprgelemdescParam = params;
        f->funckind = FUNC_DISPATCH;
        // A method with only a result is a property too, as Invoke answers it.
        f->invkind = INVOKE_FUNC;
        f->callconv = CC_STDCALL;
        // Only the inputs are counted, since the retval is reported as the function's own type
        // below.
        f->cParams = static_cast<SHORT>(view.ins.size());
        // The methods follow the three slots of IUnknown and the four of IDispatch. With 8-byte
        // pointers, index 0 is at 56 and index 2 at 72.
        f->oVft = static_cast<SHORT>((7 + index) * sizeof(void*));
        f->elemdescFunc.tdesc.vt = view.retval ? view.retval->vt : static_cast<VARTYPE>(VT_VOID);
        f->wFuncFlags = m.hidden ? FUNCFLAG_FHIDDEN : 0;
        *out = f;
        return S_OK;
    }
    void ReleaseFuncDesc(FUNCDESC* f) override
    {
        if (!f)
            return;
        // The parameter array is a separate allocation and must go before the descriptor that
        // points to it.
        delete[] f->lprgelemdescParam;
        delete f;
    }

    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override
    {
        if (!names || !count)
            return E_POINTER;
        *count = 0;
        const MethodDesc* m = method(memid);
        if (!m)
            return TYPE_E_ELEMENTNOTFOUND;
        // The method's name comes first, then its inputs in declared order; the retval's name is
        // left out.
        std::vector<std::string> all{m->name};
        for (const ParamDesc* p : viewOf(*m).ins)
            all.push_back(p->name);
        for (const std::string& name : all) {
            // A short array is no error: with room for two, add(a, b) yields "add" and "a" and a
            // count of 2.
            if (*count >= maxNames)
                break;
            if (!(names[*count] = bstrOf(name))) {
                // A failure midway frees the strings already made and reports a count of zero, so
                // the caller has nothing to release.
                for (UINT i = 0; i < *count; ++i)
                    SysFreeString(names[i]);
                *count = 0;
                return E_OUTOFMEMORY;
            }
            ++*count;
        }
        return S_OK;
    }

    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override
    {
        return dispatchIdsOfNames(m_desc, names, count, ids);
    }

    HRESULT Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argErr) override
    {
        if (!instance)
            return E_INVALIDARG;
        // The EXCEPINFO parameter is unnamed and never filled in; callers learn of a failure
        // through the HRESULT and argErr.
        return dispatchInvoke(m_desc, instance, memid, flags, params, result, argErr);
    }

    HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override
    {
        std::string nameText, docText;
        // MEMBERID_NIL asks about the interface itself. Only this case has a help text; a method
        // gives its name alone.
        if (memid == MEMBERID_NIL) {
            nameText = m_desc.name;
            docText = m_desc.helpText;
        } else if (const MethodDesc* m = method(memid)) {
            nameText = m->name;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        // Each output is optional, and a null pointer skips it.
        if (name && !(*name = bstrOf(nameText)))
            return E_OUTOFMEMORY;
        if (doc)
            *doc = docText.empty() ? nullptr : bstrOf(docText);
        if (helpContext)
            *helpContext = 0;
        if (helpFile)
            *helpFile = nullptr;
        return S_OK;
    }

    // Nothing else of a type library is described: no variables, no base types to follow.
    HRESULT GetTypeComp(ITypeComp** out) override { return notHere(out); }
    HRESULT GetVarDesc(UINT, VARDESC** out) override
    {
        if (out)
            *out = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetRefTypeOfImplType(UINT, HREFTYPE* out) override
    {
        if (out)
            *out = 0;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetImplTypeFlags(UINT, INT* out) override
    {
        if (out)
            *out = 0;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return TYPE_E_ELEMENTNOTFOUND; }
    HRESULT GetRefTypeInfo(HREFTYPE, ITypeInfo** out) override { return notHere(out); }
    HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void** out) override { return notHere(out); }
    HRESULT CreateInstance(IUnknown*, REFIID, void** out) override { return notHere(out); }
    HRESULT GetMops(MEMBERID, BSTR* out) override
    {
        if (out)
            *out = nullptr;
        return S_OK;
    }
    HRESULT GetContainingTypeLib(ITypeLib** out, UINT*) override { return notHere(out); }
    void ReleaseVarDesc(VARDESC*) override {}

private:
    // Private, so that the object can end only through Release and cannot be placed on the stack
    // or deleted from outside.
    ~DispatchTypeInfo()
    {
        if (m_objects)
            --*m_objects;
    }

    // T is deduced from the output pointer, so one helper clears interface, void and other pointer
    // outputs alike before refusing.
    template <class T>
    static HRESULT notHere(T** out)
    {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }

    const MethodDesc* method(MEMBERID memid) const
    {
        // A linear search in which the first match wins, so dispatch ids must be unique within a
        // description.
        for (const MethodDesc& m : m_desc.methods)
            if (m.dispid == memid)
                return &m;
        return nullptr;
    }

    // Held by reference, not copied: the description must outlive every reference to this object.
    const InterfaceDesc& m_desc;
    const WORD m_major, m_minor;
    std::atomic<long>* m_objects;
    // Starts at 1 for the creator, which is why the factory does not call AddRef.
    std::atomic<long> m_refs{1};
};

} // namespace

HRESULT createDispatchTypeInfo(const InterfaceDesc& desc, WORD majorVersion, WORD minorVersion, ITypeInfo** out,
                               std::atomic<long>* objects)
{
    if (!out)
        return E_POINTER;
    *out = new (std::nothrow) DispatchTypeInfo(desc, majorVersion, minorVersion, objects);
    // When the allocation fails the constructor does not run, so the object counter stays
    // unchanged.
    return *out ? S_OK : E_OUTOFMEMORY;
}

} // namespace com
} // namespace win
