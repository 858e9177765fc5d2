// The host's side of a shared ring, written from the ring rules and working
// only through the address the host was given: what the ASIO driver does
// with the capture ring (reader) and the render ring (writer).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "sharedring.h"

class HostRing {
public:
    explicit HostRing(void* userAddress) : Base(static_cast<unsigned char*>(userAddress)) {}

    std::atomic_ref<uint32_t> Field(ULONG& f) const { return std::atomic_ref<uint32_t>(f); }
    std::atomic_ref<uint32_t> Capacity() const { return Field(H()->Capacity); }
    std::atomic_ref<uint32_t> Level() const { return Field(H()->Level); }
    std::atomic_ref<uint32_t> BytesPerFrame() const { return Field(H()->BytesPerFrame); }
    std::atomic_ref<uint32_t> WriteOffset() const { return Field(H()->WriteOffset); }
    std::atomic_ref<uint32_t> ReadOffset() const { return Field(H()->ReadOffset); }
    std::atomic_ref<int32_t> Adjust() const { return std::atomic_ref<int32_t>(H()->Adjust); }
    std::atomic_ref<uint32_t> ErrorFlag() const { return Field(H()->ErrorFlag); }
    unsigned char* Data() const { return Base + AsioRingHeaderBytes; }
    ASIO_RING_HEADER* H() const { return reinterpret_cast<ASIO_RING_HEADER*>(Base); }

    // Reader, one pass into room bytes at out: owed silence (zero bytes,
    // whatever the stream mode) first, then what the ring holds. The read
    // offset wraps to 0 as soon as it reaches Capacity.
    uint32_t ReadAvailable(unsigned char* out, uint32_t room)
    {
        uint32_t placed = 0;
        int32_t a = Adjust().exchange(0);
        if (a > 0) {
            uint32_t zeros = std::min<uint32_t>(static_cast<uint32_t>(a), room);
            std::memset(out, 0, zeros);
            placed = zeros;
            a -= static_cast<int32_t>(zeros);
        }
        if (a != 0)
            Adjust().fetch_add(a);
        int32_t level = static_cast<int32_t>(Level().load(std::memory_order_acquire));
        uint32_t take = level > 0 ? std::min<uint32_t>(static_cast<uint32_t>(level), room - placed) : 0;
        uint32_t cap = Capacity().load();
        uint32_t offset = ReadOffset().load();
        uint32_t first = std::min(cap - offset, take);
        std::memcpy(out + placed, Data() + offset, first);
        std::memcpy(out + placed + first, Data(), take - first);
        offset = take - first != 0 ? take - first : offset + first;
        if (offset == cap)
            offset = 0;
        ReadOffset().store(offset);
        Level().fetch_sub(take, std::memory_order_acq_rel);
        return placed + take;
    }

    // Writer, one period of n bytes (zero bytes without a source): a debt is
    // paid with the period's last bytes, a full ring books the excess.
    // Returns n, the bytes the host's stream position advances by.
    uint32_t Write(const unsigned char* source, uint32_t n)
    {
        int32_t a = Adjust().exchange(0);
        int64_t putBack = a;
        uint32_t dropped = 0;
        if (a < 0) {
            uint64_t debt = static_cast<uint64_t>(-static_cast<int64_t>(a));
            dropped = static_cast<uint32_t>(std::min<uint64_t>(debt, n));
            putBack = -static_cast<int64_t>(debt - dropped);
        }
        uint32_t chunk = n - dropped;
        uint32_t cap = Capacity().load();
        uint32_t level = Level().load(std::memory_order_acquire);
        uint32_t written = std::min(chunk, cap - level);
        if (written < chunk)
            putBack += chunk - written;
        if (putBack != 0)
            Adjust().fetch_add(static_cast<int32_t>(putBack));
        uint32_t offset = WriteOffset().load();
        uint32_t first = std::min(cap - offset, written);
        if (source) {
            std::memcpy(Data() + offset, source, first);
            std::memcpy(Data(), source + first, written - first);
        } else {
            std::memset(Data() + offset, 0, first);
            std::memset(Data(), 0, written - first);
        }
        WriteOffset().store(written - first != 0 ? written - first : offset + first);
        Level().fetch_add(written, std::memory_order_acq_rel);
        return n;
    }

private:
    unsigned char* Base;
};
