// Handles for the C faces: non-zero 32-bit numbers that are never
// 0xFFFFFFFF (the BSI's "no handle"), never reused while the process lives
// short of wrapping, and unknown once released. An item found is shared, so
// that a call still using it may finish after another call released its
// handle. Not thread-safe: the face guards it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace cardmw {

template <typename T>
class HandleTable {
  public:
    std::uint32_t add(std::shared_ptr<T> item) {
        do {
            ++next_;
        } while (next_ == 0 || next_ == 0xFFFFFFFFu || items_.count(next_) != 0);
        items_[next_] = std::move(item);
        return next_;
    }
    std::shared_ptr<T> find(std::uint32_t handle) const {
        auto it = items_.find(handle);
        return it == items_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> remove(std::uint32_t handle) {
        auto it = items_.find(handle);
        if (it == items_.end())
            return nullptr;
        auto item = std::move(it->second);
        items_.erase(it);
        return item;
    }
    bool empty() const { return items_.empty(); }

  private:
    std::map<std::uint32_t, std::shared_ptr<T>> items_;
    std::uint32_t next_ = 0;
};

}  // namespace cardmw
