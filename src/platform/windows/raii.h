#pragma once
// Owners for the Windows handles the desktop keeps: each closes its handle once, on destruction.
#include <windows.h>

#include <utility>

namespace veltrin::platform::win {

template <typename H, auto Close>
class Owned {
  public:
    Owned() = default;
    explicit Owned(H h) : h_(h) {}
    Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, H{})) {}
    Owned& operator=(Owned o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    ~Owned() {
        if (h_) Close(h_);
    }
    H get() const { return h_; }
    explicit operator bool() const { return h_ != H{}; }

  private:
    H h_{};
};

// CreateMutexW, CreateProcessW's process and thread.
using Handle = Owned<HANDLE, CloseHandle>;
using Menu = Owned<HMENU, DestroyMenu>;
using Key = Owned<HKEY, RegCloseKey>;

}  // namespace veltrin::platform::win
