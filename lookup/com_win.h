// Owners for the COM values that the HTTP request uses: interface pointers, automation strings
// and variants. Each releases what it holds on every path out of its scope.
#pragma once

#include <objbase.h>
#include <oleauto.h>

#include <utility>

#include "lookup/system_library_win.h"

namespace qinglan {

// The functions of the automation library (OLEAUT32) that the request and these owners use.
// Only a read needs them, so the library is loaded with the first read rather than at start-up.
struct AutomationFunctions {
    SystemFunction<decltype(&SysAllocStringLen)> allocate_string{kLibrary, "SysAllocStringLen"};
    SystemFunction<decltype(&SysFreeString)> free_string{kLibrary, "SysFreeString"};
    SystemFunction<decltype(&VariantClear)> clear_variant{kLibrary, "VariantClear"};
    SystemFunction<decltype(&VariantChangeType)> change_variant_type{kLibrary, "VariantChangeType"};
    SystemFunction<decltype(&SafeArrayGetDim)> array_dimensions{kLibrary, "SafeArrayGetDim"};
    SystemFunction<decltype(&SafeArrayGetLBound)> array_lower_bound{kLibrary, "SafeArrayGetLBound"};
    SystemFunction<decltype(&SafeArrayGetUBound)> array_upper_bound{kLibrary, "SafeArrayGetUBound"};
    SystemFunction<decltype(&SafeArrayAccessData)> lock_array_data{kLibrary, "SafeArrayAccessData"};
    SystemFunction<decltype(&SafeArrayUnaccessData)> unlock_array_data{kLibrary,
                                                                       "SafeArrayUnaccessData"};

    // True when every one of them can be had; no request is made otherwise, so the owners
    // below, which only ever hold what a request made, may call them without asking.
    bool available() const {
        return allocate_string && free_string && clear_variant && change_variant_type &&
               array_dimensions && array_lower_bound && array_upper_bound && lock_array_data &&
               unlock_array_data;
    }

  private:
    static constexpr const wchar_t* kLibrary = L"oleaut32.dll";
};
inline constinit const AutomationFunctions automation;

template <typename Interface>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    ~ComPtr() { reset(); }

    Interface* get() const { return ptr_; }
    Interface* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // For functions that hand out a new reference through an out parameter.
    Interface** put() {
        reset();
        return &ptr_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    void reset() {
        if (ptr_ != nullptr) {
            std::exchange(ptr_, nullptr)->Release();
        }
    }

  private:
    Interface* ptr_ = nullptr;
};

class UniqueBstr {
  public:
    UniqueBstr() = default;
    explicit UniqueBstr(BSTR value) : value_(value) {}
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    // A string can only have been made through the automation functions, which are then bound.
    ~UniqueBstr() {
        if (value_ != nullptr) {
            automation.free_string(value_);
        }
    }

    BSTR get() const { return value_; }

  private:
    BSTR value_ = nullptr;
};

class UniqueVariant {
  public:
    // Empty (VT_EMPTY), as VariantInit leaves it; an empty variant holds nothing to clear.
    UniqueVariant() : value_{} {}
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() {
        if (value_.vt != VT_EMPTY) {
            automation.clear_variant(&value_);
        }
    }

    VARIANT& get() { return value_; }
    const VARIANT& get() const { return value_; }

  private:
    VARIANT value_;
};

// Keeps a safe array's data locked for as long as it is read.
class SafeArrayDataLock {
  public:
    explicit SafeArrayDataLock(SAFEARRAY* array) : array_(array) {
        if (FAILED(automation.lock_array_data(array_, &data_))) {
            data_ = nullptr;
        }
    }
    SafeArrayDataLock(const SafeArrayDataLock&) = delete;
    SafeArrayDataLock& operator=(const SafeArrayDataLock&) = delete;
    ~SafeArrayDataLock() {
        if (data_ != nullptr) {
            automation.unlock_array_data(array_);
        }
    }

    const void* data() const { return data_; }

  private:
    SAFEARRAY* array_;
    void* data_ = nullptr;
};

}  // namespace qinglan
