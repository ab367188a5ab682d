// Mutex and event objects (internal).
#pragma once

#include <memory>

#include "named.h"
#include "waitable.h"

namespace win::detail {

// Ownership and recursion live in the shared header, not here. The object itself holds just a
// reference to the Backing, which keeps that header alive.
class MutexObject : public KernelObject, public Waitable {
public:
    explicit MutexObject(std::shared_ptr<Backing> backing) : m_backing(std::move(backing)) {}
    const char* typeName() const override { return "Mutex"; }
    Waitable* waitable() override { return this; }
    std::atomic<std::uint32_t>* wakeWord() override { return &h()->seq; }
    Acquire tryAcquire() override;
    bool ready() override;
    void undoAcquire(Acquire how) override;
    // An owner that dies never runs release(), so seq does not change; a waiter sleeping on that
    // word alone would miss the abandonment.
    bool needsPolling() override { return true; }
    // The header's address stands for the mutex, so separate objects on one Backing compare as the
    // same.
    const void* identity() override { return h(); }
    Acquire waitSingle(const Deadline& deadline) override;
    /// False when the caller does not own it.
    bool release();

private:
    SharedHeader* h() const { return m_backing->header(); }
    Acquire acquired(bool ownerDied);
    std::shared_ptr<Backing> m_backing;
};

// Needs no polling override, because an event becomes signalled through set(), which signals seq.
class EventObject : public KernelObject, public Waitable {
public:
    explicit EventObject(std::shared_ptr<Backing> backing) : m_backing(std::move(backing)) {}
    const char* typeName() const override { return "Event"; }
    Waitable* waitable() override { return this; }
    std::atomic<std::uint32_t>* wakeWord() override { return &h()->seq; }
    Acquire tryAcquire() override;
    bool ready() override;
    void undoAcquire(Acquire how) override;
    const void* identity() override { return h(); }
    void set();
    void reset();

private:
    SharedHeader* h() const { return m_backing->header(); }
    std::shared_ptr<Backing> m_backing;
};

} // namespace win::detail
