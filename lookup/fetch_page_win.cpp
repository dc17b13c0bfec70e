// fetch_page on Windows: the platform's "Microsoft.XMLHTTP" automation component, called through
// IDispatch by member name. COM must already be initialised on the calling thread.
#include <windows.h>

#include <string>
#include <vector>

#include "lookup/code_page.h"
#include "lookup/com_win.h"
#include "lookup/http_client.h"

namespace qinglan {
namespace {

// A text as the automation component takes it: UTF-16, converted from code page 936.
UniqueBstr make_bstr(const Text& text) {
    const std::wstring wide = to_wide(text);
    return UniqueBstr(automation.allocate_string(wide.c_str(), static_cast<UINT>(wide.size())));
}

// Calls a member by name. `arguments` are in their natural order; IDispatch wants them reversed.
// The result of methods is not needed, so the caller may pass no result variant.
HRESULT invoke_by_name(IDispatch* object, const wchar_t* name, WORD kind,
                       std::vector<VARIANT> arguments, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID member = DISPID_UNKNOWN;
    HRESULT status = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &member);
    if (FAILED(status)) {
        return status;
    }
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS parameters{};
    parameters.rgvarg = reversed.empty() ? nullptr : reversed.data();
    parameters.cArgs = static_cast<UINT>(reversed.size());
    return object->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, kind, &parameters, result, nullptr,
                          nullptr);
}

VARIANT bstr_argument(const UniqueBstr& text) {
    VARIANT argument{};
    argument.vt = VT_BSTR;
    argument.bstrVal = text.get();  // still owned by `text`
    return argument;
}

VARIANT false_argument() {
    VARIANT argument{};
    argument.vt = VT_BOOL;
    argument.boolVal = VARIANT_FALSE;
    return argument;
}

Bytes bytes_of_byte_array(SAFEARRAY* array) {
    if (array == nullptr) {
        return {};
    }
    std::size_t count = 1;
    for (UINT dimension = 1; dimension <= automation.array_dimensions(array); ++dimension) {
        LONG lower = 0;
        LONG upper = -1;
        if (FAILED(automation.array_lower_bound(array, dimension, &lower)) ||
            FAILED(automation.array_upper_bound(array, dimension, &upper)) || upper < lower) {
            return {};
        }
        count *= static_cast<std::size_t>(upper - lower) + 1;
    }
    const SafeArrayDataLock lock(array);
    if (lock.data() == nullptr) {
        return {};
    }
    const auto* first = static_cast<const std::uint8_t*>(lock.data());
    return Bytes(first, first + count);
}

// An array of bytes is taken whole; an array of anything else gives nothing; any other value is
// first converted by the platform's standard conversion.
Bytes bytes_of_body_value(const VARIANT& value) {
    if (value.vt == (VT_ARRAY | VT_UI1)) {
        return bytes_of_byte_array(value.parray);
    }
    if ((value.vt & VT_ARRAY) != 0 || value.vt == VT_EMPTY) {
        return {};
    }
    UniqueVariant converted;
    constexpr USHORT kNoFlags = 0;
    constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;
    if (FAILED(automation.change_variant_type(&converted.get(), const_cast<VARIANT*>(&value),
                                              kNoFlags, kByteArray)) ||
        converted.get().vt != kByteArray) {
        return {};
    }
    return bytes_of_byte_array(converted.get().parray);
}

class XmlHttpClient final : public HttpClient {
  public:
    explicit XmlHttpClient(ComPtr<IDispatch> component) : component_(std::move(component)) {}

    Bytes get(const Text& address) override {
        // Each step runs whatever the one before it reported: a failed "open" or "send" shows in
        // the body, which is then empty.
        const UniqueBstr method = make_bstr("GET");
        const UniqueBstr url = make_bstr(address);
        invoke_by_name(component_.get(), L"open", DISPATCH_METHOD,
                       {bstr_argument(method), bstr_argument(url), false_argument()}, nullptr);
        invoke_by_name(component_.get(), L"send", DISPATCH_METHOD, {}, nullptr);
        UniqueVariant body;
        invoke_by_name(component_.get(), L"responseBody", DISPATCH_PROPERTYGET, {}, &body.get());
        return bytes_of_body_value(body.get());
    }

  private:
    ComPtr<IDispatch> component_;
};

}  // namespace

std::unique_ptr<HttpClient> create_http_client(const FetchLimits& /*limits*/) {
    // Without the automation library nothing can be said to the component: the same as a
    // component that cannot be created. With it, every value below can be made and released.
    if (!automation.available()) {
        return nullptr;
    }
    CLSID class_id{};
    if (FAILED(CLSIDFromProgID(L"Microsoft.XMLHTTP", &class_id))) {
        return nullptr;
    }
    ComPtr<IUnknown> instance;
    if (FAILED(CoCreateInstance(class_id, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                instance.put_void())) ||
        FAILED(OleRun(instance.get()))) {
        return nullptr;
    }
    ComPtr<IDispatch> component;
    if (FAILED(instance->QueryInterface(IID_IDispatch, component.put_void()))) {
        return nullptr;
    }
    return std::make_unique<XmlHttpClient>(std::move(component));
}

}  // namespace qinglan
