// Small owning wrappers over GLib/GObject values, so no early return leaks a
// reference and no path needs a bare g_object_unref.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace qavo::glib {

// Owns one strong reference of a GObject (or subclass) pointer.
template <typename T>
class Object {
 public:
  Object() = default;
  // Takes over a reference the caller owns (the usual "transfer full" return).
  static Object adopt(T* ptr) { return Object(ptr); }
  // Adds a reference to a borrowed pointer ("transfer none").
  static Object ref(T* ptr) { return Object(ptr ? static_cast<T*>(g_object_ref(ptr)) : nullptr); }

  Object(const Object& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Object() {
    if (ptr_) g_object_unref(ptr_);
  }

  T* get() const { return ptr_; }
  T* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  explicit Object(T* ptr) : ptr_(ptr) {}
  T* ptr_ = nullptr;
};

template <typename T>
Object<T> adopt(T* ptr) {
  return Object<T>::adopt(ptr);
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// A GError out-parameter that frees itself: `glib::ErrorPtr err; f(..., err.out());`
class ErrorPtr {
 public:
  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ ? error_->message : std::string(); }
  ~ErrorPtr() {
    if (error_) g_error_free(error_);
  }
  ErrorPtr() = default;
  ErrorPtr(const ErrorPtr&) = delete;
  ErrorPtr& operator=(const ErrorPtr&) = delete;

 private:
  GError* error_ = nullptr;
};

struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct CharFree {
  void operator()(char* s) const { g_free(s); }
};
// A g_malloc'ed string returned "transfer full".
using CharPtr = std::unique_ptr<char, CharFree>;

}  // namespace qavo::glib
