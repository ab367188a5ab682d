// BSTR, VARIANT, GUID texts, activation through HKEY_CLASSES_ROOT, and dispatch and registration
// from type-library descriptions.
#include "win/com.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"

namespace win {

// Data4 is a plain byte array, so the tail C000-000000000046 is spelled out byte by byte, while
// the first three fields are integers.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- BSTR ----
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Keeps the byte count within the 32-bit prefix: the largest length accepted, 0x3FFFFFF0,
    // doubles to 0x7FFFFFE0.
    if (ui > 0x3FFFFFF0u)
        return nullptr;
    // The block holds a 4-byte length, the text and a NUL. For 3 characters that is 4 + (3 + 1) *
    // 2 = 12 bytes, with 6 stored in the prefix. Callers get a pointer to the text, 4 bytes into
    // the block, which is why it must be freed with SysFreeString and not with free.
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(std::uint32_t) + (static_cast<std::size_t>(ui) + 1) * 2));
    if (!block)
        return nullptr;
    const std::uint32_t bytes = ui * 2;
    std::memcpy(block, &bytes, sizeof bytes);
    auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(std::uint32_t));
    // The copy goes by length and does not look for a NUL, so embedded NULs survive. A null source
    // gives a zero-filled text of the requested length for the caller to fill in.
    if (strIn)
        std::memcpy(text, strIn, static_cast<std::size_t>(ui) * 2);
    else
        std::memset(text, 0, static_cast<std::size_t>(ui) * 2);
    text[ui] = 0;
    return text;
}

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz)
        return nullptr;
    // The length ends at the first NUL; text with embedded NULs has to go through
    // SysAllocStringLen.
    UINT n = 0;
    while (psz[n])
        ++n;
    return SysAllocStringLen(psz, n);
}

void SysFreeString(BSTR b)
{
    // Steps back over the length prefix to the address malloc returned. A pointer that did not
    // come from the SysAlloc functions would free the wrong address.
    if (b)
        std::free(reinterpret_cast<BYTE*>(b) - sizeof(std::uint32_t));
}

UINT SysStringLen(BSTR b)
{
    if (!b)
        return 0;
    // Reads the prefix instead of scanning, so embedded NULs count. The prefix is in bytes, hence
    // the halving: 6 bytes are 3 characters.
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<BYTE*>(b) - sizeof(std::uint32_t), sizeof bytes);
    return bytes / 2;
}

// ---- VARIANT ----
void VariantInit(VARIANT* v)
{
    // Overwrites without releasing, which makes it right for fresh memory. A variant that already
    // owns a string or an interface needs VariantClear, or that reference is lost.
    if (v) {
        std::memset(v, 0, sizeof *v);
        v->vt = VT_EMPTY;
    }
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v)
        return E_INVALIDARG;
    // A VT_BYREF variant points at storage owned by someone else, so it is just reset. Otherwise
    // the string or the interface reference belongs to the variant and is given back. Both
    // interface types go through punkVal, since they share the union slot and Release comes from
    // IUnknown.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt == VT_BSTR)
            SysFreeString(v->bstrVal);
        else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal)
            v->punkVal->Release();
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src)
{
    if (!dest || !src)
        return E_INVALIDARG;
    // The new reference or string is taken before dest is cleared. A failed allocation therefore
    // leaves dest as it was, and copying a variant onto itself works. By-reference variants are
    // copied as the bare pointer and go on sharing the target.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal)
            return E_OUTOFMEMORY;
    } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
        src->punkVal->AddRef();
    }
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

namespace {

// Common step of the numeric conversions: widens the source to a signed 64-bit value. False means
// there is no such value, for example for VT_EMPTY, by-reference variants or a VT_UI8 above
// INT64_MAX. Callers must ignore out in that case, because a text such as "12a" has already stored
// 12 there.
bool integerOf(const VARIANT& v, LONGLONG& out)
{
    switch (v.vt) {
    case VT_I1: out = v.cVal; return true;
    case VT_UI1: out = v.bVal; return true;
    case VT_I2: out = v.iVal; return true;
    case VT_UI2: out = v.uiVal; return true;
    case VT_I4: out = v.lVal; return true;
    case VT_INT: out = v.intVal; return true;
    case VT_UI4: out = v.ulVal; return true;
    case VT_UINT: out = v.uintVal; return true;
    case VT_I8: out = v.llVal; return true;
    case VT_UI8:
        if (v.ullVal > static_cast<ULONGLONG>(INT64_MAX))
            return false;
        out = static_cast<LONGLONG>(v.ullVal);
        return true;
    // A non-zero flag becomes -1, the value of VARIANT_TRUE, whatever bits it held.
    case VT_BOOL: out = v.boolVal ? -1 : 0; return true;
    case VT_BSTR: {
        if (!v.bstrVal)
            return false;
        const std::string text = wideToUtf8(WStringView(v.bstrVal, SysStringLen(v.bstrVal)));
        if (text.empty())
            return false;
        char* end = nullptr;
        // strtoll reports overflow through errno and does not reset it on success, so an old value
        // would look like a failure. The check on *end then demands that the number runs to the
        // end of the text.
        errno = 0;
        out = std::strtoll(text.c_str(), &end, 10);
        return errno == 0 && end && *end == '\0';
    }
    default: return false;
    }
}

} // namespace

// The result is built in a local variant and replaces dest as the last step. A failed conversion
// leaves dest untouched, and dest may be the same variant as src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt)
{
    if (!dest || !src)
        return E_INVALIDARG;
    VARIANT out;
    VariantInit(&out);
    out.vt = vt;
    // Equal types are copied whatever they are, so VT_I2 to VT_I2 succeeds although the switch
    // below has no case for VT_I2 as a target.
    if (src->vt == vt)
        return VariantCopy(dest, src);
    LONGLONG n = 0;
    switch (vt) {
    case VT_I4:
    case VT_INT:
        // Out-of-range numbers are refused and not truncated: 2147483648 gives
        // DISP_E_TYPEMISMATCH.
        if (!integerOf(*src, n) || n < INT32_MIN || n > INT32_MAX)
            return DISP_E_TYPEMISMATCH;
        out.lVal = static_cast<LONG>(n);
        break;
    case VT_I8:
        if (!integerOf(*src, n))
            return DISP_E_TYPEMISMATCH;
        out.llVal = n;
        break;
    case VT_BOOL:
        if (!integerOf(*src, n))
            return DISP_E_TYPEMISMATCH;
        // Works on the number, so the text "0" becomes false and "5" becomes true, while the text
        // "true" has already failed as a non-number.
        out.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_BSTR: {
        if (!integerOf(*src, n) || src->vt == VT_BSTR)
            return DISP_E_TYPEMISMATCH;
        // A VT_BOOL that is true turns into "-1" here, because integerOf reports it as -1.
        const WString text = utf8ToWide(std::to_string(n));
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!out.bstrVal)
            return E_OUTOFMEMORY;
        break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        if ((src->vt != VT_DISPATCH && src->vt != VT_UNKNOWN))
            return DISP_E_TYPEMISMATCH;
        // A null interface converts to a null of the new type. For others, QueryInterface supplies
        // the reference that the result owns, and a refusal is reported as a type mismatch.
        out.punkVal = nullptr;
        if (src->punkVal &&
            FAILED(src->punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                                reinterpret_cast<void**>(&out.punkVal))))
            return DISP_E_TYPEMISMATCH;
        break;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
    VariantClear(dest);
    *dest = out;
    return S_OK;
}

// ---- GUID texts ----
std::string guidText(const GUID& g)
{
    // The text has 32 hex digits, 4 hyphens and 2 braces, 38 characters, so 40 leaves room for the
    // NUL.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool parseGuid(const std::string& t, GUID& out)
{
    // The length is tested first, which makes the fixed positions that follow valid to read. With
    // the opening brace at 0, the groups start at 1, 10, 15, 20 and 25, and the hyphens sit
    // between them at 9, 14, 19 and 24.
    if (t.size() != 38 || t.front() != '{' || t.back() != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
        t[24] != '-')
        return false;
    // Reads n hex digits starting at a fixed position. The casts to unsigned char matter because
    // the ctype functions are undefined for negative values, which bytes above 127 can be. For
    // example 'f' becomes 'F' - 'A' + 10 = 15.
    auto hex = [&](std::size_t at, std::size_t n, unsigned long long& v) {
        v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(t[i])))
                return false;
            v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(t[i]))
                                                   ? t[i] - '0'
                                                   : std::toupper(static_cast<unsigned char>(t[i])) - 'A' + 10);
        }
        return true;
    };
    unsigned long long a, b, c, d, e;
    // The groups are parsed in full before the first write, so out keeps its old value when the
    // text is malformed.
    if (!hex(1, 8, a) || !hex(10, 4, b) || !hex(15, 4, c) || !hex(20, 4, d) || !hex(25, 12, e))
        return false;
    out.Data1 = static_cast<DWORD>(a);
    out.Data2 = static_cast<WORD>(b);
    out.Data3 = static_cast<WORD>(c);
    // The last two groups are stored as bytes in reading order, highest first. For
    // C000-000000000046, d >> 8 gives C0, and the loop shifts e by 40 bits down to 0, which puts
    // 46 into Data4[7].
    out.Data4[0] = static_cast<BYTE>(d >> 8);
    out.Data4[1] = static_cast<BYTE>(d);
    for (int i = 0; i < 6; ++i)
        out.Data4[2 + i] = static_cast<BYTE>(e >> (8 * (5 - i)));
    return true;
}

int StringFromGUID2(const GUID& g, LPOLESTR out, int cchMax)
{
    const std::string text = guidText(g);
    // cchMax counts characters including the NUL, so at least 39 are needed. Success returns 39,
    // and a buffer that is too small returns 0 with nothing written.
    if (!out || cchMax < static_cast<int>(text.size()) + 1)
        return 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<OLECHAR>(text[i]);
    out[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out)
{
    if (!text || !out)
        return E_INVALIDARG;
    return parseGuid(wideToUtf8(text), *out) ? S_OK : CO_E_CLASSSTRING;
}

namespace {

// Reads a string value below HKEY_CLASSES_ROOT; a null name selects the key's default value.
// Values of another type, or too long for the buffer, count as missing, and out is then left
// unchanged.
bool readDefault(const std::string& key, const char* name, std::string& out)
{
    char buffer[1024];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, &type, buffer, &size) != ERROR_SUCCESS)
        return false;
    // The size reported by the registry includes the terminator, so the text is cut at its first
    // NUL instead.
    out.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

} // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* out)
{
    if (!progId || !out)
        return E_INVALIDARG;
    const std::string name = wideToUtf8(progId);
    // The name becomes part of a registry path; a backslash in it would make the lookup descend
    // into some other subkey.
    if (name.empty() || name.find('\\') != std::string::npos)
        return CO_E_CLASSSTRING;
    std::string text;
    if (readDefault(name + "\\CLSID", nullptr, text) && parseGuid(text, *out))
        return S_OK;
    // Reached when the name has no usable CLSID of its own. One step through CurVer is followed,
    // for example from "Lib.Class" to "Lib.Class.1"; the CurVer of that second key is not
    // consulted, so circular entries cannot loop.
    std::string current;
    if (readDefault(name + "\\CurVer", nullptr, current) && current != name &&
        current.find('\\') == std::string::npos && readDefault(current + "\\CLSID", nullptr, text) &&
        parseGuid(text, *out))
        return S_OK;
    return CO_E_CLASSSTRING;
}

// ---- activation ----
namespace {

// A server library held by activation. The entry owns one LoadLibraryA reference, given back by
// CoFreeUnusedLibraries. canUnloadNow is null when the library does not export it, and such a
// library stays loaded.
struct LoadedServer {
    HMODULE module;
    HRESULT (*canUnloadNow)();
};

// Guards servers(). The mutex is not recursive, so code that runs under it must not come back into
// activation. Both are function-local statics, created on first use and thus ready even during the
// start-up of other translation units.
std::mutex& serversLock()
{
    static std::mutex m;
    return m;
}
// Keyed by the path exactly as registered, so classes that share one library share one entry.
std::map<std::string, LoadedServer>& servers()
{
    static std::map<std::string, LoadedServer> s;
    return s;
}

} // namespace

HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
// Calls are not counted against CoInitializeEx; each one sweeps the idle servers.
void CoUninitialize() { CoFreeUnusedLibraries(); }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Tests the single bit, so CLSCTX_ALL (0x17) passes as well.
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    std::string path;
    if (!readDefault("CLSID\\" + guidText(clsid) + "\\InprocServer32", nullptr, path) || path.empty())
        return REGDB_E_CLASSNOTREG;
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    GetClassObject get = nullptr;
    {
        // The lock covers finding, loading and looking up the entry point, so two threads cannot
        // load the same path twice and the entry cannot be erased in between.
        std::lock_guard<std::mutex> lock(serversLock());
        auto it = servers().find(path);
        if (it == servers().end()) {
            HMODULE module = LoadLibraryA(path.c_str());
            if (!module)
                return CO_E_DLLNOTFOUND;
            auto unload = procAddress<HRESULT (*)()>(module, "DllCanUnloadNow");
            it = servers().emplace(path, LoadedServer{module, unload}).first;
        }
        get = procAddress<GetClassObject>(it->second.module, "DllGetClassObject");
    }
    // The library stays in the table even when the export is missing; a later sweep decides about
    // it.
    if (!get)
        return CO_E_ERRORINDLL;
    // Called after the lock is released, so a server may activate other classes from its
    // DllGetClassObject without deadlocking.
    return get(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused before the registry is read or a library is loaded.
    if (outer)
        return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(nullptr, riid, ppv);
    // The factory has served its purpose whether or not the object was created. A created object
    // carries its own reference in *ppv.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    // The lock is held while DllCanUnloadNow and FreeLibrary run, so neither the export nor the
    // library's unload code may call activation functions.
    std::lock_guard<std::mutex> lock(serversLock());
    for (auto it = servers().begin(); it != servers().end();) {
        if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
            FreeLibrary(it->second.module);
            it = servers().erase(it);
        } else {
            ++it;
        }
    }
}

// ---- dispatch from descriptions ----
namespace com {

namespace {

bool sameNoCase(const std::string& a, const std::string& b)
{
    // The size comparison comes first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

HRESULT dispatchIdsOfNames(const InterfaceDesc& desc, LPOLESTR* names, UINT count, DISPID* ids)
{
    if (!names || !ids || count == 0)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    // Entries after the first stand for argument names and keep DISPID_UNKNOWN. Asking for {"Add",
    // "x"} thus fills in the method's DISPID, leaves -1 for "x" and returns DISP_E_UNKNOWNNAME.
    for (UINT i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    const std::string name = names[0] ? wideToUtf8(names[0]) : std::string();
    for (const MethodDesc& m : desc.methods)
        if (sameNoCase(m.name, name))
            ids[0] = m.dispid;
    if (ids[0] == DISPID_UNKNOWN || count > 1)
        hr = DISP_E_UNKNOWNNAME;
    return hr;
}

HRESULT dispatchInvoke(const InterfaceDesc& desc, void* object, DISPID id, WORD flags, DISPPARAMS* params,
                       VARIANT* result, UINT* argErr)
{
    const MethodDesc* method = nullptr;
    for (const MethodDesc& m : desc.methods)
        if (m.dispid == id)
            method = &m;
    if (!method)
        return DISP_E_MEMBERNOTFOUND;
    // Splits the parameters in declaration order. The retval is not an argument the caller passes,
    // so it stays out of the count checked below.
    std::vector<const ParamDesc*> ins;
    const ParamDesc* retval = nullptr;
    for (const ParamDesc& p : method->params) {
        if (p.retval)
            retval = &p;
        else
            ins.push_back(&p);
    }
    // A method call is accepted for any described method, while a property read needs a result and
    // no inputs. Flags that combine both pass as a method call.
    const bool asMethod = flags & DISPATCH_METHOD;
    const bool asGet = (flags & DISPATCH_PROPERTYGET) && retval && ins.empty();
    if (!asMethod && !asGet)
        return DISP_E_MEMBERNOTFOUND;
    // Null params are treated as an empty argument list, which suits methods without inputs.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params)
        params = &none;
    if (params->cNamedArgs > 0)
        return DISP_E_NONAMEDARGS;
    if (params->cArgs != ins.size())
        return DISP_E_BADPARAMCOUNT;
    // Starting out as VT_EMPTY lets the clean-up loop run over the whole vector even when
    // conversion stops halfway.
    std::vector<VARIANT> args(ins.size());
    for (VARIANT& v : args)
        VariantInit(&v);
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < ins.size() && SUCCEEDED(hr); ++i) {
        // Callers pass the last argument first. With two arguments, parameter 0 is read from
        // rgvarg[1] and parameter 1 from rgvarg[0].
        const VARIANT& given = params->rgvarg[params->cArgs - 1 - i];
        const VARIANT* src = &given;
        // Looks through one level of reference to another variant, so the conversion sees the
        // value itself.
        if (given.vt == (VT_VARIANT | VT_BYREF) && given.pvarVal)
            src = given.pvarVal;
        // An empty or null variant stands for "no object"; VariantChangeType would reject it as a
        // mismatch.
        if (ins[i]->vt == VT_DISPATCH && (src->vt == VT_EMPTY || src->vt == VT_NULL)) {
            args[i].vt = VT_DISPATCH;
            args[i].pdispVal = nullptr;
            continue;
        }
        hr = VariantChangeType(&args[i], src, 0, ins[i]->vt);
        // The index reported is the position in rgvarg, not in the declaration. The loop condition
        // then ends the conversion at this first failure.
        if (FAILED(hr) && argErr)
            *argErr = static_cast<UINT>(params->cArgs - 1 - i);
    }
    VARIANT out;
    VariantInit(&out);
    if (SUCCEEDED(hr)) {
        // A C++ exception must not cross the COM interface, so it is turned into a failure code.
        try {
            hr = method->invoke(object, args.data(), &out);
        } catch (...) {
            hr = E_UNEXPECTED;
        }
    }
    // The converted arguments are released here on success and failure alike; a method that keeps
    // a string or an object has to take its own copy or reference.
    for (VARIANT& v : args)
        VariantClear(&v);
    // Ownership of the value moves to the caller by plain assignment, without clearing what
    // *result held before. In the other cases it is released here, such as when the caller passed
    // no result.
    if (SUCCEEDED(hr) && result && retval) {
        *result = out;
    } else {
        VariantClear(&out);
    }
    return hr;
}

// ---- registration ----
namespace {

// Writes one string value, creating the key and its missing parents; a null name means the default
// value. Registry failures are folded into REGDB_E_WRITEREGDB.
HRESULT setText(const std::string& key, const char* name, const std::string& value)
{
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &h, nullptr) != ERROR_SUCCESS)
        return REGDB_E_WRITEREGDB;
    // The stored size counts the NUL, as REG_SZ expects.
    const LONG rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? S_OK : REGDB_E_WRITEREGDB;
}

// For keys whose mere presence carries the meaning, such as Programmable.
HRESULT makeKey(const std::string& key)
{
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &h, nullptr) != ERROR_SUCCESS)
        return REGDB_E_WRITEREGDB;
    RegCloseKey(h);
    return S_OK;
}

// Results are dropped on purpose of the callers, which return S_OK regardless: a key that is
// already absent counts as removed, so unregistering can be repeated.
void removeTree(const std::string& key)
{
    RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
}

// Removes a key whose only content was ours: when no subkey and no value is left.
void removeIfEmpty(const std::string& key)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 0, values = 0;
    const LONG rc = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                     nullptr, nullptr, nullptr);
    RegCloseKey(h);
    if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0)
        RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
}

std::string fileNameOf(const std::string& path)
{
    // Both separators count, since a module path may be in Windows or host form. A name without
    // one is returned whole.
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Evaluates the expression once and returns its failure from the enclosing function. The
// registration functions therefore stop at the first failed write, and keys written before it
// remain.
#define TRY(expr)                                                                                                      \
    do {                                                                                                               \
        const HRESULT hr_ = (expr);                                                                                    \
        if (FAILED(hr_))                                                                                               \
            return hr_;                                                                                                \
    } while (0)

} // namespace

HRESULT registerTypeLib(const TypeLibDesc& lib, const std::string& path)
{
    const std::string version = std::to_string(lib.major) + "." + std::to_string(lib.minor);
    const std::string key = "TypeLib\\" + guidText(lib.libid) + "\\" + version;
    TRY(setText(key, nullptr, lib.helpText));
    TRY(setText(key + "\\0\\win64", nullptr, path));
    TRY(setText(key + "\\FLAGS", nullptr, "0"));
    // The directory keeps its trailing separator: "/opt/x/lib.so" gives "/opt/x/". A bare file
    // name gives an empty text.
    const std::size_t cut = path.find_last_of("\\/");
    TRY(setText(key + "\\HELPDIR", nullptr, cut == std::string::npos ? std::string() : path.substr(0, cut + 1)));
    for (const InterfaceDesc* i : lib.interfaces) {
        const std::string ik = "Interface\\" + guidText(i->iid);
        TRY(setText(ik, nullptr, i->name));
        TRY(setText(ik + "\\ProxyStubClsid32", nullptr, "{00020424-0000-0000-C000-000000000046}"));
        TRY(setText(ik + "\\TypeLib", nullptr, guidText(lib.libid)));
        TRY(setText(ik + "\\TypeLib", "Version", version));
    }
    return S_OK;
}

HRESULT unregisterTypeLib(const TypeLibDesc& lib)
{
    const std::string version = std::to_string(lib.major) + "." + std::to_string(lib.minor);
    removeTree("TypeLib\\" + guidText(lib.libid) + "\\" + version);
    // Other versions of the library live under the same libid key, so it goes only when the
    // removed version was the last content.
    removeIfEmpty("TypeLib\\" + guidText(lib.libid));
    for (const InterfaceDesc* i : lib.interfaces)
        removeTree("Interface\\" + guidText(i->iid));
    return S_OK;
}

HRESULT registerClass(const ClassRegistration& c, const std::string& modulePath)
{
    const std::string clsid = guidText(c.clsid);
    TRY(setText(c.progId, nullptr, c.friendlyName));
    TRY(setText(c.progId + "\\CLSID", nullptr, clsid));
    // The version-independent name carries the CLSID directly, so CLSIDFromProgID resolves it
    // without the step through CurVer.
    TRY(setText(c.versionIndependentProgId, nullptr, c.friendlyName));
    TRY(setText(c.versionIndependentProgId + "\\CLSID", nullptr, clsid));
    TRY(setText(c.versionIndependentProgId + "\\CurVer", nullptr, c.progId));
    const std::string key = "CLSID\\" + clsid;
    TRY(setText(key, nullptr, c.friendlyName));
    TRY(setText(key + "\\ProgID", nullptr, c.progId));
    TRY(setText(key + "\\VersionIndependentProgID", nullptr, c.versionIndependentProgId));
    TRY(makeKey(key + "\\Programmable"));
    // This is the value CoGetClassObject reads, passes to LoadLibraryA and uses as the key of its
    // server table.
    TRY(setText(key + "\\InprocServer32", nullptr, modulePath));
    TRY(setText(key + "\\InprocServer32", "ThreadingModel", ""));
    TRY(setText(key, "AppID", guidText(c.appId)));
    TRY(setText(key + "\\TypeLib", nullptr, guidText(c.libid)));
    return S_OK;
}

HRESULT unregisterClass(const ClassRegistration& c)
{
    removeTree(c.progId);
    removeTree(c.versionIndependentProgId);
    removeTree("CLSID\\" + guidText(c.clsid));
    return S_OK;
}

HRESULT registerAppId(const GUID& appId, const std::string& name, const std::string& moduleFileName)
{
    TRY(setText("AppID\\" + guidText(appId), nullptr, name));
    // The file name entry leads back to the AppID. A full path may be passed, as it is cut to its
    // last component; unregisterAppId cuts it the same way and so finds the same key.
    TRY(setText("AppID\\" + fileNameOf(moduleFileName), "AppID", guidText(appId)));
    return S_OK;
}

HRESULT unregisterAppId(const GUID& appId, const std::string& moduleFileName)
{
    removeTree("AppID\\" + guidText(appId));
    removeTree("AppID\\" + fileNameOf(moduleFileName));
    return S_OK;
}

std::string modulePathOf(const void* address)
{
    // An address that lies in no loaded library gives an empty path.
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return {};
    std::error_code ec;
    // The loader's name can be relative or a symbolic link, so it is resolved to an absolute path.
    // The error_code form does not throw for a path that cannot be resolved, and the loader's own
    // name is returned then.
    const auto full = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : full.string();
}

} // namespace com
} // namespace win
