// A COM client that learns the client module's automation classes from their type information,
// as a scripting host or an object browser does: each class created by its ProgID, its IDispatch
// asked for its type information, and every method listed.
//   qel_com_type_info PROGID...
// Prints, per class, "interface <name> {<iid>} <help text>" and, per method,
// "<dispid> <name>(<type> <parameter>, ...) -> <type>", followed by " hidden" for hidden ones;
// then calls, through the type information's Invoke, every method that takes nothing and gives
// no object back.
// Exits 0 when every class was listed.
#include <cstdio>
#include <string>

#include "win/com.h"
#include "win/text.h"

namespace {

std::string take(win::BSTR b)
{
    std::string out = b ? win::wideToUtf8(win::WStringView(b, win::SysStringLen(b))) : std::string();
    win::SysFreeString(b);
    return out;
}

const char* typeName(win::VARTYPE vt)
{
    switch (vt) {
    case win::VT_I4:
        return "long";
    case win::VT_I8:
        return "hyper";
    case win::VT_BSTR:
        return "BSTR";
    case win::VT_DISPATCH:
        return "IDispatch*";
    case win::VT_VOID:
        return "void";
    default:
        return "?";
    }
}

int list(const char* progId)
{
    const win::WString wide = win::utf8ToWide(progId);
    win::CLSID clsid{};
    win::IDispatch* object = nullptr;
    win::HRESULT hr = win::CLSIDFromProgID(wide.c_str(), &clsid);
    if (hr == win::S_OK)
        hr = win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, win::IID_IDispatch,
                                   reinterpret_cast<void**>(&object));
    if (hr != win::S_OK || !object) {
        std::fprintf(stderr, "%s could not be created (HRESULT 0x%08X)\n", progId, static_cast<unsigned>(hr));
        return 1;
    }
    win::UINT count = 0;
    win::ITypeInfo* info = nullptr;
    win::TYPEATTR* attr = nullptr;
    if ((hr = object->GetTypeInfoCount(&count)) != win::S_OK || count != 1 ||
        (hr = object->GetTypeInfo(0, 0, &info)) != win::S_OK || (hr = info->GetTypeAttr(&attr)) != win::S_OK) {
        std::fprintf(stderr, "%s offers no type information (count %u, HRESULT 0x%08X)\n", progId, count,
                     static_cast<unsigned>(hr));
        if (info)
            info->Release();
        object->Release();
        return 1;
    }
    win::BSTR name = nullptr, doc = nullptr;
    info->GetDocumentation(win::MEMBERID_NIL, &name, &doc, nullptr, nullptr);
    std::printf("interface %s %s %s\n", take(name).c_str(), win::guidText(attr->guid).c_str(), take(doc).c_str());
    for (win::UINT i = 0; i < attr->cFuncs; ++i) {
        win::FUNCDESC* f = nullptr;
        if (info->GetFuncDesc(i, &f) != win::S_OK)
            continue;
        win::BSTR names[16] = {};
        win::UINT got = 0;
        info->GetNames(f->memid, names, 16, &got);
        std::string line = std::to_string(f->memid) + " " + (got > 0 ? take(names[0]) : std::string("?")) + "(";
        for (win::SHORT p = 0; p < f->cParams; ++p) {
            if (p > 0)
                line += ", ";
            line += typeName(f->lprgelemdescParam[p].tdesc.vt);
            line += " " + (static_cast<win::UINT>(p + 1) < got ? take(names[p + 1]) : std::string("?"));
        }
        line += std::string(") -> ") + typeName(f->elemdescFunc.tdesc.vt);
        if (f->wFuncFlags & win::FUNCFLAG_FHIDDEN)
            line += " hidden";
        std::printf("%s\n", line.c_str());
        if (f->cParams == 0 && f->elemdescFunc.tdesc.vt != win::VT_VOID && f->elemdescFunc.tdesc.vt != win::VT_DISPATCH) {
            win::VARIANT result;
            win::VariantInit(&result);
            win::DISPPARAMS none{nullptr, nullptr, 0, 0};
            const win::HRESULT called =
                info->Invoke(object, f->memid, win::DISPATCH_METHOD, &none, &result, nullptr, nullptr);
            std::printf("  invoked: 0x%08X, result type %s\n", static_cast<unsigned>(called), typeName(result.vt));
            win::VariantClear(&result);
        }
        info->ReleaseFuncDesc(f);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
    object->Release();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: qel_com_type_info PROGID...\n");
        return 2;
    }
    win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
    int rc = 0;
    for (int i = 1; i < argc; ++i)
        rc |= list(argv[i]);
    std::fflush(stdout);
    win::CoUninitialize();
    return rc;
}
