/*
 * Loads the program's icon and its embedded instructions picture from the resources of the running
 * executable, found through the process's own module handle.
 */
#include "ui/app_resources.h"

#include "ui/resource_ids.h"

namespace qinglan {
namespace {

HICON load_application_icon(int width_metric, int height_metric) {
    // The icon is loaded at the pixel size the system metrics give for the requested kind of icon.
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), TEXT(QINGLAN_ICON_NAME),
                                         IMAGE_ICON, GetSystemMetrics(width_metric),
                                         GetSystemMetrics(height_metric), LR_SHARED));
}

}  // namespace

HICON application_icon_large() {
    return load_application_icon(SM_CXICON, SM_CYICON);
}

HICON application_icon_small() {
    return load_application_icon(SM_CXSMICON, SM_CYSMICON);
}

std::span<const std::uint8_t> instructions_picture_bytes() {
    HMODULE module = GetModuleHandleW(nullptr);
    // The picture is looked up by name under resource type 10; a missing resource yields an empty
    // span.
    HRSRC found = FindResourceW(module, TEXT(QINGLAN_PICTURE_NAME), MAKEINTRESOURCEW(10));
    if (found == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(module, found);  // resources need no freeing
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
        return {};
    }
    // The span points into the loaded executable image, so it stays valid while the process runs.
    return {static_cast<const std::uint8_t*>(data), SizeofResource(module, found)};
}

}  // namespace qinglan
