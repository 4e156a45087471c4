// Interlocked operations on std::atomic, sequentially consistent, answering
// what the Windows functions answer:
//   increment / decrement          -> the new value
//   exchange                       -> the old value
//   compare_exchange(d, x, c)      -> the old value (d becomes x when it was c)
//   exchange_add                   -> the old value
//   add                            -> the new value
// Arithmetic wraps modulo 2^32 / 2^64 like the Windows functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace compat {

template <typename T>
concept interlocked_value = std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                            std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>;

namespace detail {
// Wrapping addition without signed overflow.
template <interlocked_value T>
constexpr T wrap_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
}  // namespace detail

template <interlocked_value T>
T interlocked_increment(std::atomic<T>& v) {
    return detail::wrap_add<T>(v.fetch_add(1, std::memory_order_seq_cst), T(1));
}

template <interlocked_value T>
T interlocked_decrement(std::atomic<T>& v) {
    return detail::wrap_add<T>(v.fetch_sub(1, std::memory_order_seq_cst), static_cast<T>(-1));
}

template <interlocked_value T>
T interlocked_exchange(std::atomic<T>& v, T value) {
    return v.exchange(value, std::memory_order_seq_cst);
}

template <interlocked_value T>
T interlocked_compare_exchange(std::atomic<T>& v, T exchange, T comparand) {
    v.compare_exchange_strong(comparand, exchange, std::memory_order_seq_cst);
    return comparand;  // the old value, whether or not it matched
}

template <interlocked_value T>
T interlocked_exchange_add(std::atomic<T>& v, T value) {
    return v.fetch_add(value, std::memory_order_seq_cst);
}

template <interlocked_value T>
T interlocked_add(std::atomic<T>& v, T value) {
    return detail::wrap_add<T>(v.fetch_add(value, std::memory_order_seq_cst), value);
}

}  // namespace compat
