// A hash table of keys and values held in one array (open addressing, linear
// probing): a load looks up and adds a few thousand pieces an image, and a
// table of nodes would ask the allocator for each of them and give each back.
// Nothing is ever removed from one but all at once (clear keeps its room).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <class Key, class Value, class Hash>
class FlatMap {
public:
    // The value of key, or null.
    const Value* find(const Key& key) const {
        if (size_ == 0) return nullptr;
        for (std::size_t at = slot(key);; at = (at + 1) & mask()) {
            const Slot& s = slots_[at];
            if (!s.used) return nullptr;
            if (s.key == key) return &s.value;
        }
    }
    Value* find(const Key& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
    bool contains(const Key& key) const { return find(key) != nullptr; }
    // The value of key, made from `value` where there was none; whether it
    // was made.
    std::pair<Value*, bool> emplace(const Key& key, const Value& value) {
        // At most half full: a probe then meets an empty slot within a few.
        if (2 * (size_ + 1) > slots_.size()) grow();
        for (std::size_t at = slot(key);; at = (at + 1) & mask()) {
            Slot& s = slots_[at];
            if (!s.used) {
                s.used = true;
                s.key = key;
                s.value = value;
                ++size_;
                return {&s.value, true};
            }
            if (s.key == key) return {&s.value, false};
        }
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        if (size_ == 0) return;
        for (Slot& s : slots_) s.used = false;
        size_ = 0;
    }
    void swap(FlatMap& other) {
        slots_.swap(other.slots_);
        std::swap(size_, other.size_);
    }
    // Every key and its value, in no order.
    template <class F>
    void forEach(F f) const {
        for (const Slot& s : slots_)
            if (s.used) f(s.key, s.value);
    }
    // What its array holds, in bytes.
    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t slot(const Key& key) const { return Hash{}(key) & mask(); }
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
        old.swap(slots_);
        size_ = 0;
        for (const Slot& s : old)
            if (s.used) emplace(s.key, s.value);
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// Ids as keys: a database's ids, which come one after another, spread over
// the table.
struct IdHash {
    std::size_t operator()(long long id) const {
        unsigned long long word = static_cast<unsigned long long>(id) * 0x9e3779b97f4a7c15u;
        return static_cast<std::size_t>(word ^ word >> 32);
    }
};
