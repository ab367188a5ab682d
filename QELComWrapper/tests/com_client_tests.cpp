// A COM client of the client module's automation server: registration with zregsvr, creation by
// ProgID, whole sessions early-bound and by name through IDispatch, refused session handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "QELComWrapper/qel_com_wrapper.h"
#include "qel_fixture.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/text.h"

using namespace qeltest;
using namespace qelcom;
using win::BSTR;
using win::HRESULT;

namespace {

// Any failure to open the key for reading counts as absent, not just a missing key.
bool classesKeyExists(const std::string& key)
{
    win::HKEY h = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, key.c_str(), 0, win::KEY_READ, &h) != win::ERROR_SUCCESS)
        return false;
    win::RegCloseKey(h);
    return true;
}

// Paths are relative to HKEY_CLASSES_ROOT. The registration test expects each one to exist after
// registration and to be gone after unregistration, so a key missing from this list goes unchecked
// in both directions.
const std::vector<std::string> kKeys = {
    "QELComWrapper.QEL_ComWrapperImpl",
    "QELComWrapper.QEL_ComWrapperImpl.1",
    "QELComWrapper.QELSession",
    "QELComWrapper.QELSession.1",
    "CLSID\\{A90E3F1C-7B24-4D69-8E51-C3F2076B9D1A}\\InprocServer32",
    "CLSID\\{C4572B0E-91DA-4E36-B08F-2A6D3E9C71F5}",
    "AppID\\{6B1D4E93-2C57-4A08-9F3E-81D5C7A2E046}",
    "AppID\\QELComWrapper.DLL",
    "TypeLib\\{6B1D4E93-2C57-4A08-9F3E-81D5C7A2E046}",
    "Interface\\{3E8C1A57-D06B-4F92-A7C4-59B1E2F8036D}",
    "Interface\\{0D9B6E2A-5F13-4C8B-9A27-E6C84B15D3F0}",
};

// The caller owns the returned BSTR: it either frees it with SysFreeString or puts it in a VARIANT
// that VariantClear frees, as textArg does.
BSTR bstr(const std::string& text)
{
    const win::WString w = win::ansiToWide(text);
    return win::SysAllocStringLen(w.data(), static_cast<win::UINT>(w.size()));
}

// Takes ownership: b is freed once its text is copied, so the caller must not touch it again. A
// null b becomes "<null>", which shows up in a failed comparison and stays distinct from an empty
// string.
std::string text(BSTR b)
{
    std::string out = b ? win::wideToAnsi(win::WStringView(b, win::SysStringLen(b))) : std::string("<null>");
    win::SysFreeString(b);
    return out;
}

class ComClient : public QelTest {
protected:
    void SetUp() override
    {
        QelTest::SetUp();
        // Registration has to come before create(), which looks the ProgID up in the registry. The
        // result is 0 only if zregsvr ran and reported success.
        ASSERT_EQ(std::system((std::string(ZREGSVR) + " /s " + QEL_COM_WRAPPER).c_str()), 0);
        win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order. Tests must have released their interface pointers by the
        // end of their bodies, because COM is shut down here.
        win::CoUninitialize();
        QelTest::TearDown();
    }

    // Returns one reference, which the caller releases. The checks are EXPECT because gtest's
    // ASSERT macros only work in functions returning void; after a failure the pointer may be
    // null, so callers test it with ASSERT_NE.
    IQEL_ComWrapperImpl* create()
    {
        win::CLSID clsid{};
        EXPECT_EQ(win::CLSIDFromProgID(u"QELComWrapper.QEL_ComWrapperImpl", &clsid), win::S_OK);
        EXPECT_TRUE(clsid == CLSID_QEL_ComWrapperImpl);
        IQEL_ComWrapperImpl* wrapper = nullptr;
        EXPECT_EQ(win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, IID_IQEL_ComWrapperImpl,
                                        reinterpret_cast<void**>(&wrapper)),
                  win::S_OK);
        return wrapper;
    }

    std::unique_ptr<DocumentServer> replyingServer()
    {
        DocumentServerOptions options;
        // The order of the entries matters to the tests: the archive yields two attachments, and
        // index 1 must be report.pdf with the content "%PDF".
        options.replyArchive = testbed::services::tarGz({{"statement.xml", "<statement/>"}, {"report.pdf", "%PDF"}});
        options.expectedToken = "token-of-the-test-user";
        return startServer(options);
    }
};

TEST_F(ComClient, RegistrationLeavesNoKeyBehind)
{
    // Presence is checked first so that the absence checked after /u proves removal, and not that
    // the keys were never written.
    for (const std::string& k : kKeys)
        EXPECT_TRUE(classesKeyExists(k)) << k;
    ASSERT_EQ(std::system((std::string(ZREGSVR) + " /u /s " + QEL_COM_WRAPPER).c_str()), 0);
    for (const std::string& k : kKeys)
        EXPECT_FALSE(classesKeyExists(k)) << k;
    win::CLSID clsid{};
    EXPECT_EQ(win::CLSIDFromProgID(u"QELComWrapper.QEL_ComWrapperImpl", &clsid), win::CO_E_CLASSSTRING);
}

TEST_F(ComClient, AWholeSessionEarlyBound)
{
    auto server = replyingServer();
    IQEL_ComWrapperImpl* w = create();
    ASSERT_NE(w, nullptr);
    IQELSession* s = nullptr;
    ASSERT_EQ(w->beginSession(&s), win::S_OK);
    ASSERT_NE(s, nullptr);
    BSTR folder = bstr(work.string()), doc = bstr(request.string());
    const auto files = attachmentFiles({1000});
    BSTR attachment = bstr(files[0]);
    EXPECT_EQ(w->setWorkingDirectory(s, folder), win::S_OK);
    EXPECT_EQ(w->setRequestDocument(s, doc), win::S_OK);
    EXPECT_EQ(w->addAttachment(s, attachment), win::S_OK);
    ASSERT_EQ(w->call(s), win::S_OK);
    BSTR response = nullptr;
    ASSERT_EQ(w->getResponseDocument(s, &response), win::S_OK);
    // getResponseDocument hands out the path of a file, not its content: text() turns the BSTR
    // into a path and frees it, and readAll loads the file.
    EXPECT_NE(readAll(text(response)).find("<response>ok</response>"), std::string::npos);
    win::LONG count = 0;
    EXPECT_EQ(w->getNumberOfAttachments(s, &count), win::S_OK);
    EXPECT_EQ(count, 2);
    BSTR second = nullptr;
    ASSERT_EQ(w->getAttachment(s, 1, &second), win::S_OK);
    EXPECT_EQ(readAll(text(second)), "%PDF");
    BSTR none = nullptr;
    // Only indexes 0 and 1 exist, so 5 fails. The failure is also recorded in the session, which
    // is where the -1008 read next comes from; another call in between could change it.
    EXPECT_EQ(w->getAttachment(s, 5, &none), win::E_FAIL);
    win::LONG code = 0;
    EXPECT_EQ(w->getLastErrorCode(s, &code), win::S_OK);
    EXPECT_EQ(code, -1008);
    BSTR user = nullptr;
    EXPECT_EQ(w->getConnectedPKIUser(s, &user), win::S_OK);
    EXPECT_EQ(text(user), "USER00000042");
    EXPECT_EQ(w->endSession(s), win::S_OK);
    EXPECT_EQ(w->endSession(s), win::S_OK) << "a second end finds the handle 0";
    // The whole session makes a single exchange with the server, the one caused by call().
    EXPECT_EQ(server->exchanges().size(), 1u);
    win::SysFreeString(folder);
    win::SysFreeString(doc);
    win::SysFreeString(attachment);
    s->Release();
    w->Release();
}

// Invoke by name with the arguments in their order (reversed for DISPPARAMS).
HRESULT invoke(win::IDispatch* d, const char16_t* name, std::vector<win::VARIANT> args, win::VARIANT* result)
{
    // GetIDsOfNames takes a pointer to non-const text although it only reads the name, hence the
    // cast.
    win::LPOLESTR n = const_cast<win::LPOLESTR>(name);
    win::DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(win::IID_NULL, &n, 1, 0, &id);
    if (win::FAILED(hr))
        return hr;
    // DISPPARAMS wants the last argument first, so {session, index} is passed as {index, session}.
    // This is a shallow copy: both vectors hold the same BSTR and interface pointers.
    std::vector<win::VARIANT> reversed(args.rbegin(), args.rend());
    win::DISPPARAMS params{reversed.data(), nullptr, static_cast<win::UINT>(reversed.size()), 0};
    // The result is initialised, not cleared, so callers may pass an uninitialised VARIANT.
    // Whatever an earlier call left in it is overwritten without being freed, so a caller must
    // take out an owned value before reusing the variable.
    win::VariantInit(result);
    hr = d->Invoke(id, win::IID_NULL, 0, win::DISPATCH_METHOD, &params, result, nullptr, nullptr);
    // Only args is cleared, never its copy in reversed; clearing both would free each string and
    // release each object twice.
    for (win::VARIANT& v : args)
        win::VariantClear(&v);
    return hr;
}

// The AddRef pays for the Release that VariantClear performs in invoke(). Without it, each call by
// name would use up a reference belonging to the caller's session.
win::VARIANT dispatchArg(win::IDispatch* d)
{
    win::VARIANT v;
    win::VariantInit(&v);
    v.vt = win::VT_DISPATCH;
    v.pdispVal = d;
    d->AddRef();
    return v;
}

// The VARIANT owns the new BSTR, and invoke() frees it after the call.
win::VARIANT textArg(const std::string& t)
{
    win::VARIANT v;
    win::VariantInit(&v);
    v.vt = win::VT_BSTR;
    v.bstrVal = bstr(t);
    return v;
}

TEST_F(ComClient, AWholeSessionByNameThroughIDispatch)
{
    auto server = replyingServer();
    IQEL_ComWrapperImpl* w = create();
    ASSERT_NE(w, nullptr);
    // A plain conversion to the base interface that adds no reference, so d is not released
    // separately from w.
    win::IDispatch* d = w;
    win::VARIANT session;
    // The type information spells this method beginSession; the capital B shows that names are
    // looked up without regard to case.
    ASSERT_EQ(invoke(d, u"BeginSession", {}, &session), win::S_OK);
    ASSERT_EQ(session.vt, win::VT_DISPATCH);
    // Borrowed from session, which keeps the reference until VariantClear at the end; sd must not
    // be used after that.
    win::IDispatch* sd = session.pdispVal;
    win::VARIANT r;
    EXPECT_EQ(invoke(d, u"setWorkingDirectory", {dispatchArg(sd), textArg(work.string())}, &r), win::S_OK);
    EXPECT_EQ(invoke(d, u"setRequestDocument", {dispatchArg(sd), textArg(request.string())}, &r), win::S_OK);
    ASSERT_EQ(invoke(d, u"call", {dispatchArg(sd)}, &r), win::S_OK);
    ASSERT_EQ(invoke(d, u"getResponseDocument", {dispatchArg(sd)}, &r), win::S_OK);
    ASSERT_EQ(r.vt, win::VT_BSTR);
    // text() frees the string r still points to, so r must not be cleared here. The next invoke()
    // resets it.
    EXPECT_NE(readAll(text(r.bstrVal)).find("<response>ok</response>"), std::string::npos);
    win::VARIANT index;
    win::VariantInit(&index);
    index.vt = win::VT_I4;
    index.lVal = 9;
    EXPECT_EQ(invoke(d, u"getAttachment", {dispatchArg(sd), index}, &r), win::E_FAIL);
    ASSERT_EQ(invoke(d, u"getLastErrorCode", {dispatchArg(sd)}, &r), win::S_OK);
    EXPECT_EQ(r.vt, win::VT_I4);
    EXPECT_EQ(r.lVal, -1008);
    // The two failures arise at different stages: an unknown name already stops at GetIDsOfNames,
    // while "call" without its session is resolved to an id and then refused by Invoke.
    EXPECT_EQ(invoke(d, u"noSuchMethod", {}, &r), win::DISP_E_UNKNOWNNAME);
    EXPECT_EQ(invoke(d, u"call", {}, &r), win::DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(invoke(d, u"endSession", {dispatchArg(sd)}, &r), win::S_OK);
    win::VariantClear(&session);
    w->Release();
    EXPECT_EQ(server->exchanges().size(), 1u);
}

TEST_F(ComClient, AClientProgramListsBothClassesFromTheirTypeInformation)
{
    // Another process, as an object browser or a scripting host: the type information of both
    // classes, from the description the dispatch uses, and a call through it.
    const std::string command = std::string(QEL_COM_TYPE_INFO) +
                                " QELComWrapper.QEL_ComWrapperImpl QELComWrapper.QELSession 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // A line longer than the buffer arrives in several pieces, which appending joins again.
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // The leading newline ties an entry to the start of a line; without it "2 setWorkingDirectory"
    // would also match inside "12 setWorkingDirectory". The very first output line has no newline
    // before it. The trailing newline catches an unexpected " hidden". The getHandle entry spans
    // two lines because it is the one method listed here that takes nothing and returns a plain
    // value, so the program also invokes it.
    const char* const expected[] = {
        "interface IQEL_ComWrapperImpl {3E8C1A57-D06B-4F92-A7C4-59B1E2F8036D} IQEL_ComWrapperImpl Interface\n",
        "\n1 beginSession() -> IDispatch*\n",
        "\n2 endSession(IDispatch* pISession) -> void\n",
        "\n3 getConnectedPKIUser(IDispatch* pISession) -> BSTR\n",
        "\n4 getLastErrorCode(IDispatch* pSession) -> long\n",
        "\n5 getLastErrorMessage(IDispatch* pSession) -> BSTR\n",
        "\n6 addAttachment(IDispatch* pSession, BSTR strAttachmentFile) -> void\n",
        "\n7 setRequestDocument(IDispatch* pSession, BSTR strRequestFile) -> void\n",
        "\n8 getResponseDocument(IDispatch* pSession) -> BSTR\n",
        "\n9 getAttachment(IDispatch* pSession, long index) -> BSTR\n",
        "\n10 call(IDispatch* pSession) -> void\n",
        "\n11 getNumberOfAttachments(IDispatch* pSession) -> long\n",
        "\n12 setWorkingDirectory(IDispatch* pSession, BSTR strWorkingDirectory) -> void\n",
        "\ninterface IQELSession {0D9B6E2A-5F13-4C8B-9A27-E6C84B15D3F0} IQELSession Interface\n",
        "\n1 setHandle(hyper lHandle) -> void hidden\n",
        "\n2 getHandle() -> hyper hidden\n  invoked: 0x00000000, result type hyper\n",
    };
    for (const char* line : expected)
        EXPECT_NE(output.find(line), std::string::npos) << line << "\nin:\n" << output;

    // In this process: one type information, index 0 only; it keeps the server loaded.
    IQEL_ComWrapperImpl* w = create();
    ASSERT_NE(w, nullptr);
    win::UINT count = 0;
    EXPECT_EQ(w->GetTypeInfoCount(&count), win::S_OK);
    EXPECT_EQ(count, 1u);
    win::ITypeInfo* info = nullptr;
    EXPECT_EQ(w->GetTypeInfo(1, 0, &info), win::DISP_E_BADINDEX);
    ASSERT_EQ(w->GetTypeInfo(0, 0, &info), win::S_OK);
    w->Release();
    using CanUnload = win::HRESULT (*)();
    // This reference of the test's own keeps the module mapped, so canUnload can still be called
    // after the last COM object is gone.
    win::HMODULE module = win::LoadLibraryA(QEL_COM_WRAPPER);
    ASSERT_NE(module, nullptr);
    auto canUnload = reinterpret_cast<CanUnload>(win::GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // The wrapper is already released, so info alone accounts for S_FALSE; once it is released
    // too, the answer changes to S_OK.
    EXPECT_EQ(canUnload(), win::S_FALSE);
    info->Release();
    EXPECT_EQ(canUnload(), win::S_OK);
    win::FreeLibrary(module);
}

TEST_F(ComClient, APaymentSigningRequestIsExchangedAndAnsweredAsSuccess)
{
    // the module recognises the document (-2010, not unpacked); the wrapper answers S_OK
    writeAll(request, "<ePaymentSignRequest/>");
    auto server = replyingServer();
    setMachineText("Software\\Zorvak\\QEL_Module\\prod", "ePaymentSignRequestUrl", server->url());
    IQEL_ComWrapperImpl* w = create();
    ASSERT_NE(w, nullptr);
    IQELSession* s = nullptr;
    ASSERT_EQ(w->beginSession(&s), win::S_OK);
    BSTR folder = bstr(work.string()), doc = bstr(request.string());
    EXPECT_EQ(w->setWorkingDirectory(s, folder), win::S_OK);
    EXPECT_EQ(w->setRequestDocument(s, doc), win::S_OK);
    EXPECT_EQ(w->call(s), win::S_OK);
    EXPECT_EQ(server->exchanges().size(), 1u);
    BSTR response = nullptr;
    // Nothing was unpacked, so there is no response document to hand out even though call()
    // succeeded.
    EXPECT_EQ(w->getResponseDocument(s, &response), win::E_FAIL);
    EXPECT_EQ(w->endSession(s), win::S_OK);
    win::SysFreeString(folder);
    win::SysFreeString(doc);
    s->Release();
    w->Release();
}

TEST_F(ComClient, StaleAndForgedSessionHandlesAreRefused)
{
    IQEL_ComWrapperImpl* w = create();
    ASSERT_NE(w, nullptr);
    IQELSession* s = nullptr;
    ASSERT_EQ(w->beginSession(&s), win::S_OK);
    win::LONGLONG live = 0;
    s->getHandle(&live);
    ASSERT_NE(live, 0);
    // Ending the session resets the handle in s, so the old value is saved in live beforehand and
    // put back below as the "ended" case.
    EXPECT_EQ(w->endSession(s), win::S_OK);

    BSTR doc = bstr(request.string());
    struct Case {
        const char* label;
        win::LONGLONG handle;
    } cases[] = {{"ended", live}, {"forged", live + 16}, {"small number", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Writes the raw number into the session object, bypassing beginSession. Every method must
        // then refuse it, including getLastErrorCode, whose own HRESULT is the error instead of a
        // code read from the session.
        s->setHandle(c.handle);
        EXPECT_EQ(w->setRequestDocument(s, doc), win::E_INVALIDARG);
        win::LONG code = 0;
        EXPECT_EQ(w->getLastErrorCode(s, &code), win::E_INVALIDARG);
        EXPECT_EQ(w->call(s), win::E_INVALIDARG);
        EXPECT_EQ(w->endSession(s), win::E_INVALIDARG);
    }
    // a null session stands for the handle 0 where the module allows it
    win::LONG code = 0;
    EXPECT_EQ(w->getLastErrorCode(nullptr, &code), win::S_OK);
    EXPECT_EQ(code, qel_getLastErrorCode(nullptr));
    // Without a session, call() answers E_UNEXPECTED, which tells a missing handle apart from an
    // invalid one, answered with E_INVALIDARG.
    EXPECT_EQ(w->call(nullptr), win::E_UNEXPECTED);
    win::SysFreeString(doc);
    s->Release();
    w->Release();
}

} // namespace
