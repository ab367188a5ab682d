/*
 * Stands in front of another backend and lets a test replace chosen results. Each service method
 * first asks take, which counts the call and looks for an armed fault; without one, the arguments
 * go on unchanged to the inner backend. The faults and the counters share one mutex, so a test can
 * arm faults while other threads call in. That mutex is released before the inner call, so a
 * getStatusChange that blocks does not hold up a cancel from another thread.
 */
#include "win/testing/scard_faults.h"

namespace win::scard::testing {

// One fault is kept per kind of call, so arming the same kind again replaces the earlier fault
// together with its remaining count. A control code given for a kind other than Control makes a
// fault that never fires, because only control passes a code to take.
void FaultInjector::fail(Call call, NativeResult result, int times, std::optional<std::uint64_t> controlCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[call] = Fault{result, times, controlCode};
}

// Disarms the faults but leaves the counters, so calls still reports what came in before.
void FaultInjector::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

int FaultInjector::calls(Call call) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(call);
    return it == m_calls.end() ? 0 : it->second;
}

bool FaultInjector::take(Call call, NativeResult& result, std::optional<std::uint64_t> controlCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the lookup, so calls that pass through are included.
    ++m_calls[call];
    auto it = m_faults.find(call);
    if (it == m_faults.end() || it->second.times == 0) {
        return false;
    }
    // Another control code leaves the fault armed and its count unspent: a fault for code 5 lets
    // code 6 through and still answers the next 5.
    if (it->second.controlCode && it->second.controlCode != controlCode) {
        return false;
    }
    result = it->second.result;
    // With times 2, two matching calls are answered and the entry then stays at 0, which lets
    // later ones through. A negative count is not decremented and keeps answering.
    if (it->second.times > 0) {
        --it->second.times;
    }
    return true;
}

NativeResult FaultInjector::establishContext(std::uint64_t scope, std::uint64_t& context)
{
    NativeResult r;
    // r is read only when take returned true, and then it has been set. On a fault the output
    // parameter stays as the caller left it. The methods below follow the same pattern.
    return take(Call::EstablishContext, r) ? r : m_inner.establishContext(scope, context);
}

NativeResult FaultInjector::releaseContext(std::uint64_t context)
{
    NativeResult r;
    return take(Call::ReleaseContext, r) ? r : m_inner.releaseContext(context);
}

NativeResult FaultInjector::isValidContext(std::uint64_t context)
{
    NativeResult r;
    return take(Call::IsValidContext, r) ? r : m_inner.isValidContext(context);
}

NativeResult FaultInjector::cancel(std::uint64_t context)
{
    NativeResult r;
    return take(Call::Cancel, r) ? r : m_inner.cancel(context);
}

NativeResult FaultInjector::listReaders(std::uint64_t context, std::string& readers)
{
    NativeResult r;
    return take(Call::ListReaders, r) ? r : m_inner.listReaders(context, readers);
}

NativeResult FaultInjector::getStatusChange(std::uint64_t context, std::uint32_t timeoutMs,
                                            std::vector<NativeReaderState>& states)
{
    NativeResult r;
    return take(Call::GetStatusChange, r) ? r : m_inner.getStatusChange(context, timeoutMs, states);
}

NativeResult FaultInjector::connect(std::uint64_t context, const std::string& reader, std::uint64_t shareMode,
                                    std::uint64_t preferredProtocols, std::uint64_t& card,
                                    std::uint64_t& activeProtocol)
{
    NativeResult r;
    return take(Call::Connect, r) ? r
                                  : m_inner.connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
}

NativeResult FaultInjector::reconnect(std::uint64_t card, std::uint64_t shareMode, std::uint64_t preferredProtocols,
                                      std::uint64_t initialization, std::uint64_t& activeProtocol)
{
    NativeResult r;
    return take(Call::Reconnect, r) ? r
                                    : m_inner.reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
}

NativeResult FaultInjector::disconnect(std::uint64_t card, std::uint64_t disposition)
{
    NativeResult r;
    return take(Call::Disconnect, r) ? r : m_inner.disconnect(card, disposition);
}

NativeResult FaultInjector::beginTransaction(std::uint64_t card)
{
    NativeResult r;
    return take(Call::BeginTransaction, r) ? r : m_inner.beginTransaction(card);
}

NativeResult FaultInjector::endTransaction(std::uint64_t card, std::uint64_t disposition)
{
    NativeResult r;
    return take(Call::EndTransaction, r) ? r : m_inner.endTransaction(card, disposition);
}

NativeResult FaultInjector::status(std::uint64_t card, NativeCardStatus& st)
{
    NativeResult r;
    return take(Call::Status, r) ? r : m_inner.status(card, st);
}

NativeResult FaultInjector::transmit(std::uint64_t card, std::uint64_t protocol, const BYTE* send,
                                     std::size_t sendLength, std::size_t receiveCapacity, std::vector<BYTE>& received)
{
    NativeResult r;
    return take(Call::Transmit, r) ? r
                                   : m_inner.transmit(card, protocol, send, sendLength, receiveCapacity, received);
}

NativeResult FaultInjector::control(std::uint64_t card, std::uint64_t controlCode, const BYTE* in,
                                    std::size_t inLength, std::size_t outCapacity, std::vector<BYTE>& out)
{
    NativeResult r;
    return take(Call::Control, r, controlCode) ? r
                                               : m_inner.control(card, controlCode, in, inLength, outCapacity, out);
}

NativeResult FaultInjector::getAttrib(std::uint64_t card, std::uint64_t attrId, std::vector<BYTE>& value)
{
    NativeResult r;
    return take(Call::GetAttrib, r) ? r : m_inner.getAttrib(card, attrId, value);
}

} // namespace win::scard::testing
