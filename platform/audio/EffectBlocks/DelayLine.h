#pragma once
// Fixed-capacity delay lines and a power-of-two float ring. Memory is only
// allocated by setCapacity / init (in prepare); everything else runs on the
// audio thread without allocation.
//
// Header-only: the plug-in wrapper and the block graph use the lines without
// linking the effect-block library.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace DelayLineDetail {
template <typename T>
constexpr std::size_t alignmentOf() {
    return alignof(T) > 16 ? alignof(T) : 16;
}

template <typename T>
T* allocateRaw(int n) {
    return static_cast<T*>(::operator new(sizeof(T) * static_cast<std::size_t>(n),
                                          std::align_val_t(alignmentOf<T>())));
}

template <typename T>
void freeRaw(T* p) {
    if (p)
        ::operator delete(static_cast<void*>(p), std::align_val_t(alignmentOf<T>()));
}
}  // namespace DelayLineDetail

// A ring of `length` elements (1..capacity); the delay equals the length.
// Ring use: read the element at `position` (the oldest), store the new one
// there, advance. Read-then-write delays by length samples; write, advance,
// then read delays by length - 1.
template <typename T>
class cFixedDelayLineBase {
public:
    int capacity = 0;
    int length = 0;
    T* buffer = nullptr;
    T* end = nullptr;  // element length - 1
    T* position = nullptr;

    cFixedDelayLineBase() = default;
    cFixedDelayLineBase(const cFixedDelayLineBase&) = delete;
    cFixedDelayLineBase& operator=(const cFixedDelayLineBase&) = delete;
    cFixedDelayLineBase(cFixedDelayLineBase&& o) noexcept { take(o); }
    cFixedDelayLineBase& operator=(cFixedDelayLineBase&& o) noexcept {
        if (this != &o) {
            releaseStorage();
            take(o);
        }
        return *this;
    }
    virtual ~cFixedDelayLineBase() { releaseStorage(); }

    // capacity = n (1 when n <= 0); reallocates, then applies the current length
    // (which clears). On an allocation failure the line is left as it was.
    // Elements of a type with a constructor are constructed here and destroyed
    // when the storage is released.
    virtual void setCapacity(int n) {
        const int cap = n > 0 ? n : 1;
        T* fresh = DelayLineDetail::allocateRaw<T>(cap);
        if constexpr (!std::is_trivially_copyable<T>::value) {
            int built = 0;
            try {
                for (; built < cap; ++built)
                    new (fresh + built) T();
            } catch (...) {
                while (built > 0)
                    fresh[--built].~T();
                DelayLineDetail::freeRaw(fresh);
                throw;
            }
        }
        releaseStorage();
        buffer = fresh;
        capacity = cap;
        setLength(length);
    }

    // length = n clamped to 1..capacity; restarts at the buffer start and clears.
    virtual void setLength(int n) {
        if (n < 1)
            n = 1;
        if (!buffer) {
            // No storage yet: remember the length for setCapacity.
            length = n;
            return;
        }
        length = n < capacity ? n : capacity;
        position = buffer;
        end = buffer + length - 1;
        clear();
    }

    // Zeroes the elements in use.
    virtual void clear() {
        if (!buffer)
            return;
        if constexpr (std::is_trivially_copyable<T>::value)
            std::memset(static_cast<void*>(buffer), 0, sizeof(T) * static_cast<std::size_t>(length));
        else
            std::fill(buffer, buffer + length, T{});
    }

    T& read() const { return *position; }
    void write(const T& v) { *position = v; }
    void advance() {
        if (++position > end)
            position = buffer;
    }

protected:
    void take(cFixedDelayLineBase& o) {
        capacity = o.capacity;
        length = o.length;
        buffer = o.buffer;
        end = o.end;
        position = o.position;
        o.capacity = 0;
        o.length = 0;
        o.buffer = o.end = o.position = nullptr;
    }

    void releaseStorage() {
        if constexpr (!std::is_trivially_copyable<T>::value) {
            for (int i = 0; buffer && i < capacity; ++i)
                buffer[i].~T();
        }
        DelayLineDetail::freeRaw(buffer);
        buffer = end = position = nullptr;
    }
};

// A line whose elements are objects constructed in place (for example batch
// buffers that own memory): each element is constructed when the capacity is
// set and destroyed when the storage is released; clear leaves them alone.
template <typename T>
class cConstructingFixedDelayLine : public cFixedDelayLineBase<T> {
public:
    void clear() override {}
};

// A float line with a fractional delay: the integer part is the ring length,
// the fraction is a first-order allpass on the read side.
class cFixedDelayLine : public cFixedDelayLineBase<float> {
public:
    float previousIn = 0.0f;   // last value read from the ring
    float previousOut = 0.0f;  // last interpolated output
    float fraction = -1.0f;    // -1: none set yet
    float coefficient = 0.0f;  // (1 - fraction) / (1 + fraction)

    void setCapacity(int n) override {
        cFixedDelayLineBase<float>::setCapacity(n);
        if (fraction != 0.0f) {
            fraction = 0.0f;
            coefficient = 1.0f;
            clear();
        }
    }

    void clear() override {
        cFixedDelayLineBase<float>::clear();
        previousIn = 0.0f;
        previousOut = 0.0f;
    }

    // delay in samples. With allpass the fraction is kept in [0.5, 1.5) (the
    // ring is one shorter). Only a change of the integer length touches the
    // ring: without a crossfade it is cleared; with one, the oldest
    // min(crossfadeFrames, new length, old length) values are kept, fading out
    // linearly, and the rest is zero.
    virtual void setDelay(float delay, bool allpass, int crossfadeFrames) {
        if (!buffer)
            return;
        int d;
        float f;
        if (delay >= static_cast<float>(capacity)) {
            d = capacity - 1;
            f = 0.0f;
        } else if (!(delay >= 1.0f)) {  // also NaN
            d = 1;
            f = 0.0f;
        } else {
            d = static_cast<int>(delay);
            f = delay - static_cast<float>(d);
        }
        if (allpass) {
            if (f < 0.5f && d > 0) {
                d -= 1;
                f += 1.0f;
            }
            if (f != fraction) {
                fraction = f;
                coefficient = (1.0f - f) / (1.0f + f);
            }
        }
        // A ring never gets shorter than one element, so d = 0 keeps a
        // length of 1; comparing the effective length keeps such a line from
        // being cleared on every call.
        const int newLength = d < 1 ? 1 : (d < capacity ? d : capacity);
        if (newLength == length)
            return;
        if (crossfadeFrames > 0 && d > 0) {
            int n = crossfadeFrames;
            if (d < n)
                n = d;
            if (length < n)
                n = length;
            // Bring the old ring into reading order (in place: no allocation).
            std::rotate(buffer, position, buffer + length);
            for (int k = 0; k < n; ++k)
                buffer[k] *= static_cast<float>(n - k) / static_cast<float>(n);
            for (int k = n; k < d; ++k)
                buffer[k] = 0.0f;
        }
        length = newLength;
        position = buffer;
        end = buffer + length - 1;
        if (crossfadeFrames > 0) {
            previousIn = 0.0f;
            previousOut = 0.0f;
        } else {
            clear();
        }
    }

    // Allpass-interpolated read of the element at the current position.
    float readInterpolated() {
        const float m = *position;
        const float y = (m - previousOut) * coefficient + previousIn;
        previousIn = m;
        previousOut = y;
        return y;
    }
};

// A power-of-two float ring: write advances then stores; read(k) is the value
// written k writes ago.
class cFloatRing {
public:
    float* data = nullptr;  // 16-byte aligned
    int mask = 0;
    int writeIndex = 0;

    cFloatRing() = default;
    cFloatRing(const cFloatRing&) = delete;
    cFloatRing& operator=(const cFloatRing&) = delete;
    cFloatRing(cFloatRing&& o) noexcept : data(o.data), mask(o.mask), writeIndex(o.writeIndex) {
        o.data = nullptr;
        o.mask = 0;
        o.writeIndex = 0;
    }
    cFloatRing& operator=(cFloatRing&& o) noexcept {
        if (this != &o) {
            DelayLineDetail::freeRaw(data);
            data = o.data;
            mask = o.mask;
            writeIndex = o.writeIndex;
            o.data = nullptr;
            o.mask = 0;
            o.writeIndex = 0;
        }
        return *this;
    }
    ~cFloatRing() { DelayLineDetail::freeRaw(data); }

    // Capacity = the smallest power of two >= n, at least 2; zeroed.
    void init(int n) {
        int cap = 2;
        while (cap < n && cap < (1 << 30))
            cap <<= 1;
        float* fresh = DelayLineDetail::allocateRaw<float>(cap);
        std::memset(fresh, 0, sizeof(float) * static_cast<std::size_t>(cap));
        DelayLineDetail::freeRaw(data);
        data = fresh;
        mask = cap - 1;
        writeIndex = 0;
    }

    int capacity() const { return data ? mask + 1 : 0; }
    void write(float x) {
        writeIndex = (writeIndex + 1) & mask;
        data[writeIndex] = x;
    }
    float read(int k) const { return data[(writeIndex - k) & mask]; }
    // Catmull-Rom read at a fractional delay d (at least 1) behind the newest sample: it looks
    // from d - 1 to d + 2 samples back.
    float readCubic(float d) const {
        const int i = static_cast<int>(d);
        const float f = d - static_cast<float>(i);
        const float p0 = read(i - 1);
        const float p1 = read(i);
        const float p2 = read(i + 1);
        const float p3 = read(i + 2);
        return p1 + 0.5f * f *
                        (p2 - p0 + f * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + f * (3.0f * p1 - 3.0f * p2 + p3 - p0)));
    }
};
