// BSTR, VARIANT conversions, GUID texts and dispatch built from a description.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "win/com.h"
#include "win/text.h"

using namespace win;

namespace {

// Checks the COM layer from the bottom up: BSTR lengths, VARIANT conversions and GUID texts first,
// then dispatch and type information built on them. The later tests share one static description
// of a toy interface, whose lambdas receive the instance as a void pointer and do the work.
// Dispatch is called directly and then again through ITypeInfo, and both must give the same sum.
// Strings made along the way are released by the tests themselves.
TEST(Bstr, KeepsItsLengthAndEmbeddedZeros)
{
    const char16_t text[] = u"ab\0cd";
    // Five units are a, b, zero, c and d. A copy that stopped at the first zero would hold only
    // two.
    BSTR b = SysAllocStringLen(text, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    EXPECT_EQ(b[2], 0);
    // The terminator lies just past the counted length.
    EXPECT_EQ(b[5], 0);
    SysFreeString(b);
    BSTR empty = SysAllocString(u"");
    // An empty text still gives a real string of length zero, whereas a null source gives null.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

// The caller owns the string inside the result and must release it with VariantClear.
VARIANT bstrVariant(const char16_t* text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

TEST(Variant, ConversionsBetweenIntegersAndTexts)
{
    struct Case {
        const char* label;
        VARIANT from;
        VARTYPE to;
        HRESULT hr;
        LONGLONG number; // for integer targets
    };
    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    i4.lVal = -42;
    VARIANT big;
    VariantInit(&big);
    big.vt = VT_I8;
    // This is 2 to the power of 32, whose low 32 bits are all zero, so plain truncation would pass
    // as 0 instead of being refused.
    big.llVal = 0x100000000LL;
    Case cases[] = {
        {"I4 to I8", i4, VT_I8, S_OK, -42},
        {"I8 within range to I4", i4, VT_I4, S_OK, -42},
        {"I8 out of range to I4", big, VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"decimal text to I4", bstrVariant(u"123"), VT_I4, S_OK, 123},
        {"text with letters to I4", bstrVariant(u"12a"), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"empty text to I8", bstrVariant(u""), VT_I8, DISP_E_TYPEMISMATCH, 0},
        {"I4 to text", i4, VT_BSTR, S_OK, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        VARIANT out;
        // VariantChangeType clears its destination before writing, so that must be a valid VARIANT
        // beforehand.
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr);
        // The target type decides which union member is valid to read; after a failure none is
        // compared.
        if (c.hr == S_OK && c.to == VT_I4) {
            EXPECT_EQ(out.lVal, c.number);
        } else if (c.hr == S_OK && c.to == VT_I8) {
            EXPECT_EQ(out.llVal, c.number);
        } else if (c.hr == S_OK && c.to == VT_BSTR) {
            EXPECT_EQ(wideToUtf8(out.bstrVal), "-42");
        }
        VariantClear(&out);
        // Releases the texts made by bstrVariant. The integer cases own nothing, so several
        // entries can share a plain copy of i4.
        VariantClear(&c.from);
    }
}

TEST(Guid, TextsBothWays)
{
    const GUID g = {0x6B1D4E93, 0x2C57, 0x4A08, {0x9F, 0x3E, 0x81, 0xD5, 0xC7, 0xA2, 0xE0, 0x46}};
    EXPECT_EQ(guidText(g), "{6B1D4E93-2C57-4A08-9F3E-81D5C7A2E046}");
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"{6B1D4E93-2C57-4A08-9F3E-81D5C7A2E046}", true},
                 {"{6b1d4e93-2c57-4a08-9f3e-81d5c7a2e046}", true},
                 {"6B1D4E93-2C57-4A08-9F3E-81D5C7A2E046", false},
                 {"{6B1D4E93-2C57-4A08-9F3E-81D5C7A2E04G}", false},
                 {"{6B1D4E93x2C57-4A08-9F3E-81D5C7A2E046}", false}};
    for (const Case& c : cases) {
        GUID out{};
        EXPECT_EQ(parseGuid(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(out == g) << c.text;
        }
    }
}

// A toy object described for dispatch: add(a, b) -> a + b, greet(name) -> text.
struct Adder {
    LONG calls = 0;
};

// Static, because a type info keeps a reference to the description instead of a copy. The ids 1 to
// 3 stand at indexes 0 to 2, so mixing up id and index shows in the tests.
const com::InterfaceDesc& adderDesc()
{
    static const com::InterfaceDesc desc{
        "IAdder",
        IID_NULL,
        "",
        {
            {1, "add", {{"a", VT_I4}, {"b", VT_I8}, {"sum", VT_I8, true}}, false,
             [](void* o, VARIANT* args, VARIANT* result) {
                 // The arguments arrive here in declared order and already converted to the
                 // declared types, so args[0] is a and args[1] is b, unlike in DISPPARAMS.
                 ++static_cast<Adder*>(o)->calls;
                 result->vt = VT_I8;
                 result->llVal = args[0].lVal + args[1].llVal;
                 return S_OK;
             }},
            {2, "greet", {{"name", VT_BSTR}, {"text", VT_BSTR, true}}, false,
             [](void*, VARIANT* args, VARIANT* result) {
                 // Built from pointer and length, so a zero inside the name does not cut it short.
                 const WString text = u"hello " + WString(args[0].bstrVal, SysStringLen(args[0].bstrVal));
                 result->vt = VT_BSTR;
                 result->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
                 return S_OK;
             }},
            {3, "fail", {}, false, [](void*, VARIANT*, VARIANT*) -> HRESULT { throw 0; }},
        }};
    return desc;
}

TEST(Dispatch, NamesAndCallsFromTheDescription)
{
    Adder adder;
    const com::InterfaceDesc& desc = adderDesc();
    struct NameCase {
        const char16_t* name;
        DISPID id;
        // Names match regardless of case, as GREET finds greet. For an unknown name the id must be
        // overwritten with DISPID_UNKNOWN, not left at 0.
        HRESULT hr;
    } names[] = {{u"add", 1, S_OK}, {u"GREET", 2, S_OK}, {u"subtract", DISPID_UNKNOWN, DISP_E_UNKNOWNNAME}};
    for (const NameCase& n : names) {
        LPOLESTR name = const_cast<LPOLESTR>(n.name);
        DISPID id = 0;
        EXPECT_EQ(com::dispatchIdsOfNames(desc, &name, 1, &id), n.hr);
        EXPECT_EQ(id, n.id);
    }

    // arguments come last first
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_I4;
    args[1].lVal = 40;
    // This is b, given as text although declared VT_I8. It must be converted to 2 before the call,
    // giving 40 + 2 = 42.
    args[0] = bstrVariant(u"2");
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(com::dispatchInvoke(desc, &adder, 1, DISPATCH_METHOD, &params, &result, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I8);
    EXPECT_EQ(result.llVal, 42);

    struct CallCase {
        const char* label;
        DISPID id;
        UINT count;
        HRESULT hr;
    } calls[] = {{"unknown member", 9, 2, DISP_E_MEMBERNOTFOUND},
                 {"too few arguments", 1, 1, DISP_E_BADPARAMCOUNT},
                 {"exception inside", 3, 0, E_UNEXPECTED}};
    for (const CallCase& c : calls) {
        DISPPARAMS p{args, nullptr, c.count, 0};
        EXPECT_EQ(com::dispatchInvoke(desc, &adder, c.id, DISPATCH_METHOD, &p, &result, nullptr), c.hr) << c.label;
    }
    // Frees the text "2" before the slot is overwritten; params still points to args, so the next
    // call sees the new value.
    VariantClear(&args[0]);
    args[0] = bstrVariant(u"two");
    UINT argErr = 99;
    EXPECT_EQ(com::dispatchInvoke(desc, &adder, 1, DISPATCH_METHOD, &params, &result, &argErr), DISP_E_TYPEMISMATCH);
    // argErr is an index into the reversed array, so b, the last parameter, is number 0.
    EXPECT_EQ(argErr, 0u) << "the second argument, counted from the end";
    // Only the first call reached the lambda; the wrong count and the text "two" were refused
    // before it.
    EXPECT_EQ(adder.calls, 1);

    VARIANT name = bstrVariant(u"you");
    DISPPARAMS one{&name, nullptr, 1, 0};
    VARIANT text;
    VariantInit(&text);
    ASSERT_EQ(com::dispatchInvoke(desc, &adder, 2, DISPATCH_METHOD, &one, &text, nullptr), S_OK);
    EXPECT_EQ(wideToUtf8(text.bstrVal), "hello you");
    VariantClear(&text);
    VariantClear(&name);
    VariantClear(&args[0]);
}

TEST(TypeInfo, DescribesAndCallsTheMethodsOfTheDescription)
{
    // Declared before the type info because the object counts itself here until its destructor
    // runs.
    std::atomic<long> objects{0};
    ITypeInfo* info = nullptr;
    ASSERT_EQ(com::createDispatchTypeInfo(adderDesc(), 1, 0, &info, &objects), S_OK);
    EXPECT_EQ(objects, 1);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->cFuncs, 3);
    EXPECT_EQ(attr->wTypeFlags & TYPEFLAG_FDUAL, TYPEFLAG_FDUAL);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    info->ReleaseTypeAttr(attr);

    // The retval is the function's type; the [in] parameters are its parameters, in order.
    struct FuncCase {
        UINT index;
        DISPID memid;
        std::vector<VARTYPE> params;
        VARTYPE result;
        std::vector<std::string> names;
    } const funcs[] = {{0, 1, {VT_I4, VT_I8}, VT_I8, {"add", "a", "b"}},
                       {1, 2, {VT_BSTR}, VT_BSTR, {"greet", "name"}},
                       {2, 3, {}, VT_VOID, {"fail"}}};
    for (const FuncCase& c : funcs) {
        SCOPED_TRACE(c.names[0]);
        FUNCDESC* f = nullptr;
        ASSERT_EQ(info->GetFuncDesc(c.index, &f), S_OK);
        EXPECT_EQ(f->memid, c.memid);
        EXPECT_EQ(f->funckind, FUNC_DISPATCH);
        // Fatal on a mismatch, because the loop below indexes the parameter array by the expected
        // size.
        ASSERT_EQ(f->cParams, static_cast<SHORT>(c.params.size()));
        for (std::size_t i = 0; i < c.params.size(); ++i)
            EXPECT_EQ(f->lprgelemdescParam[i].tdesc.vt, c.params[i]);
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, c.result);
        BSTR names[8] = {};
        UINT got = 0;
        ASSERT_EQ(info->GetNames(f->memid, names, 8, &got), S_OK);
        std::vector<std::string> seen;
        for (UINT i = 0; i < got; ++i) {
            seen.push_back(wideToUtf8(names[i]));
            // GetNames hands over ownership of each string it counts.
            SysFreeString(names[i]);
        }
        EXPECT_EQ(seen, c.names);
        info->ReleaseFuncDesc(f);
    }
    FUNCDESC* none = nullptr;
    // Index 3 is one past the last method, even though 3 is a valid dispatch id.
    EXPECT_EQ(info->GetFuncDesc(3, &none), TYPE_E_ELEMENTNOTFOUND);
    BSTR name = nullptr;
    UINT got = 0;
    EXPECT_EQ(info->GetNames(7, &name, 1, &got), TYPE_E_ELEMENTNOTFOUND);

    // Invoke through the type information, on an instance.
    Adder adder;
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_I4;
    args[1].lVal = 40;
    // Both arguments already have their declared types here, in reversed order again: a is 40 in
    // args[1] and b is 2 in args[0].
    args[0].vt = VT_I8;
    args[0].llVal = 2;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(info->Invoke(&adder, 1, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.llVal, 42);
    EXPECT_EQ(info->Invoke(nullptr, 1, DISPATCH_METHOD, &params, &result, nullptr, nullptr), E_INVALIDARG);

    // The factory's single reference is the only one, so this release destroys the object and
    // brings the counter back to zero.
    EXPECT_EQ(info->Release(), 0u);
    EXPECT_EQ(objects, 0);
}

} // namespace
