// A COM client of the client module's automation server, as a business application written
// against COM uses it: the server created by its ProgID, one whole session early-bound.
//   qel_com_session WORKING_FOLDER REQUEST_DOCUMENT [ATTACHMENT...]
// Prints "user", "response <path>" and "received <path>" lines; exits 0 on success.
#include <cstdio>
#include <string>

#include "QELComWrapper/qel_com_wrapper.h"
#include "win/text.h"

using namespace qelcom;

namespace {

// The caller owns the result and frees it; withText does so for every argument passed to the
// server.
win::BSTR bstr(const std::string& text)
{
    const win::WString w = win::ansiToWide(text);
    return win::SysAllocStringLen(w.data(), static_cast<win::UINT>(w.size()));
}

/// The text of a BSTR the server handed out, freed here.
std::string take(win::BSTR b)
{
    // A null BSTR gives empty text, so a value the server did not supply prints as nothing after
    // its label.
    std::string out = b ? win::wideToAnsi(win::WStringView(b, win::SysStringLen(b))) : std::string();
    win::SysFreeString(b);
    return out;
}

/// Calls `method` with BSTR arguments made from texts, freeing them after the call.
template <class Method>
win::HRESULT withText(Method method, const std::string& text)
{
    // An input BSTR stays the caller's property, so it is freed here whether or not the call
    // succeeded; the HRESULT is kept until then.
    win::BSTR b = bstr(text);
    const win::HRESULT hr = method(b);
    win::SysFreeString(b);
    return hr;
}

// Reports a failed step, cleans up the session and returns 1, so that run() can return its result
// directly. With a null s, as when beginSession fails, code 0 and an empty message are printed and
// there is nothing to end.
int failed(IQEL_ComWrapperImpl* w, IQELSession* s, const char* step, win::HRESULT hr)
{
    win::LONG code = 0;
    win::BSTR message = nullptr;
    if (s) {
        // The code and message belong to the session, so they are read before endSession.
        w->getLastErrorCode(s, &code);
        w->getLastErrorMessage(s, &message);
    }
    std::fprintf(stderr, "%s failed (HRESULT 0x%08X): %ld %s\n", step, static_cast<unsigned>(hr), static_cast<long>(code),
                 take(message).c_str());
    if (s) {
        w->endSession(s);
        s->Release();
    }
    return 1;
}

// Borrows w, which main releases. The session is released on every path after a successful
// beginSession, either by failed() or at the end. The folder, document and attachments must be set
// before call().
int run(IQEL_ComWrapperImpl* w, int argc, char** argv)
{
    IQELSession* s = nullptr;
    win::HRESULT hr = w->beginSession(&s);
    if (hr != win::S_OK || !s)
        return failed(w, nullptr, "beginSession", hr);
    // The result is not checked: the user is only printed, and the session goes on without it.
    win::BSTR user = nullptr;
    w->getConnectedPKIUser(s, &user);
    std::printf("user %s\n", take(user).c_str());
    if ((hr = withText([&](win::BSTR b) { return w->setWorkingDirectory(s, b); }, argv[1])) != win::S_OK)
        return failed(w, s, "setWorkingDirectory", hr);
    if ((hr = withText([&](win::BSTR b) { return w->setRequestDocument(s, b); }, argv[2])) != win::S_OK)
        return failed(w, s, "setRequestDocument", hr);
    for (int i = 3; i < argc; ++i)
        if ((hr = withText([&](win::BSTR b) { return w->addAttachment(s, b); }, argv[i])) != win::S_OK)
            return failed(w, s, "addAttachment", hr);
    if ((hr = w->call(s)) != win::S_OK)
        return failed(w, s, "call", hr);
    win::BSTR response = nullptr;
    if ((hr = w->getResponseDocument(s, &response)) != win::S_OK)
        return failed(w, s, "getResponseDocument", hr);
    std::printf("response %s\n", take(response).c_str());
    win::LONG count = 0;
    w->getNumberOfAttachments(s, &count);
    // Indexes start at 0, so a count of 2 fetches 0 and 1. If count stays 0 the loop is skipped
    // and the program still succeeds.
    for (win::LONG i = 0; i < count; ++i) {
        win::BSTR path = nullptr;
        if ((hr = w->getAttachment(s, i, &path)) != win::S_OK)
            return failed(w, s, "getAttachment", hr);
        std::printf("received %s\n", take(path).c_str());
    }
    std::fflush(stdout);
    w->endSession(s);
    s->Release();
    return 0;
}

} // namespace

// Exits with 2 for wrong usage, 1 when creation or a session step fails, and 0 on success. The
// argument check also guarantees run() its argv[1] and argv[2].
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: qel_com_session WORKING_FOLDER REQUEST_DOCUMENT [ATTACHMENT...]\n");
        return 2;
    }
    win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
    win::CLSID clsid{};
    win::HRESULT hr = win::CLSIDFromProgID(u"QELComWrapper.QEL_ComWrapperImpl", &clsid);
    IQEL_ComWrapperImpl* wrapper = nullptr;
    if (hr == win::S_OK)
        hr = win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, IID_IQEL_ComWrapperImpl,
                                   reinterpret_cast<void**>(&wrapper));
    // Covers both a failed ProgID lookup, which skips creation and leaves wrapper null, and a
    // failed creation.
    if (hr != win::S_OK || !wrapper) {
        std::fprintf(stderr, "QELComWrapper.QEL_ComWrapperImpl could not be created (HRESULT 0x%08X); is it registered?\n",
                     static_cast<unsigned>(hr));
        win::CoUninitialize();
        return 1;
    }
    const int rc = run(wrapper, argc, argv);
    // The last reference has to go before CoUninitialize, after which the object may no longer be
    // used.
    wrapper->Release();
    win::CoUninitialize();
    return rc;
}
