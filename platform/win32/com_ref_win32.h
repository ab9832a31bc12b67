// Small RAII types for COM: a counted reference, a string the callee allocated, and a handler
// object built from a lambda. Each COM thing is wrapped the moment it is obtained.
#pragma once
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace nimbra::platform {

// One counted reference; released when dropped.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* adopted) : raw_(adopted) {}
  ComRef(const ComRef& other) : raw_(other.raw_) {
    if (raw_) raw_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComRef() {
    if (raw_) raw_->Release();
  }
  // Takes a new reference of a pointer someone else owns.
  static ComRef share(T* borrowed) {
    if (borrowed) borrowed->AddRef();
    return ComRef(borrowed);
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For out-parameters: drops what was held and hands out the slot.
  T** put() {
    *this = ComRef();
    return &raw_;
  }

 private:
  T* raw_ = nullptr;
};

// A string handed out through LPWSTR*, freed with CoTaskMemFree.
class CoTaskString {
 public:
  CoTaskString() = default;
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  ~CoTaskString() { CoTaskMemFree(raw_); }
  LPWSTR* put() {
    CoTaskMemFree(std::exchange(raw_, nullptr));
    return &raw_;
  }
  std::wstring text() const { return raw_ ? std::wstring(raw_) : std::wstring(); }

 private:
  LPWSTR raw_ = nullptr;
};

// A COM object implementing one callback interface I (IUnknown + Invoke(Args...)) with a
// function. It starts with one reference, held by the ComRef that make() returns; the runtime
// takes its own when the callback is registered.
template <typename I, const IID& Iid, typename... Args>
class Callback final : public I {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  static ComRef<I> make(Fn fn) { return ComRef<I>(new Callback(std::move(fn))); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *object = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  explicit Callback(Fn fn) : fn_(std::move(fn)) {}
  std::atomic<ULONG> count_{1};
  Fn fn_;
};

}  // namespace nimbra::platform
